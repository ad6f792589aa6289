#include "generated_sources.h"

#include <array>
#include <random>
#include <string_view>

namespace tq::bench {

namespace {

// One file form per row: a name pattern and its text, with "{svc}", "{Svc}",
// "{n}", "{port}" and "{word}" filled in per file. What a real tree holds
// beside its secrets: code that asks for, checks and passes on passwords and
// tokens, configuration that names where secrets live, documentation about
// them, paths and links.
struct FileForm {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<FileForm, 14> kForms = {{
    {"src/{svc}/auth.py", R"~(import getpass
import hashlib
import os

from {svc}.models import User

PASSWORD_MIN_LENGTH = 12
TOKEN_TTL_SECONDS = {n}


class AuthError(Exception):
    """Raised when a password or token does not check out."""


def hash_password(password: str, salt: bytes) -> str:
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 200_000).hex()


def check_password(user: User, password: str) -> bool:
    if not password:
        raise AuthError("empty password")
    expected = user.password_hash
    return hash_password(password, user.salt) == expected


def login(username, password=None):
    if password is None:
        password = getpass.getpass("Password: ")
    user = User.find(username)
    token = issue_token(user)
    return token


def database_password():
    password = os.environ["{SVC}_DB_PASSWORD"]
    return password


def issue_token(user):
    secret_key = os.environ.get("{SVC}_SECRET_KEY")
    token = sign(user.id, secret_key, ttl=TOKEN_TTL_SECONDS)
    return token
)~"},
    {"src/{svc}/client.ts", R"~(import { readFileSync } from "fs";

export interface Credentials {
  username: string;
  password: string;
  apiToken?: string;
}

export class {Svc}Client {
  private token: string | undefined;
  constructor(private readonly baseUrl: string, private readonly credentials: Credentials) {}

  async login(): Promise<void> {
    const response = await fetch(`${this.baseUrl}/api/v1/session`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: this.credentials.username, password: this.credentials.password }),
    });
    const body = await response.json();
    this.token = body.token;
  }

  headers(): Record<string, string> {
    return { Authorization: `Bearer ${this.token}` };
  }
}

export function loadCredentials(path: string): Credentials {
  const password = process.env.{SVC}_PASSWORD ?? readFileSync(path, "utf8").trim();
  return { username: "{svc}-service", password };
}
)~"},
    {"cmd/{svc}/main.go", R"~(package main

import (
	"flag"
	"log"
	"os"
)

var (
	listen     = flag.String("listen", ":{port}", "address to listen on")
	secretFile = flag.String("secret-file", "/run/secrets/{svc}", "file holding the signing secret")
)

type Config struct {
	Password   string `json:"password"`
	TokenPath  string `json:"token_path"`
	SecretName string `yaml:"secretName"`
}

func main() {
	flag.Parse()
	secret, err := os.ReadFile(*secretFile)
	if err != nil {
		log.Fatalf("reading the secret: %v", err)
	}
	password := os.Getenv("{SVC}_PASSWORD")
	if password == "" {
		log.Fatal("{SVC}_PASSWORD is not set")
	}
	serve(*listen, secret, password)
}
)~"},
    {"deploy/{svc}/deployment.yaml", R"~(apiVersion: apps/v1
kind: Deployment
metadata:
  name: {svc}
  labels:
    app: {svc}
spec:
  replicas: 3
  template:
    spec:
      containers:
        - name: {svc}
          image: registry.example.com/team/{svc}:1.{n}.0
          ports:
            - containerPort: {port}
          env:
            - name: DB_PASSWORD
              valueFrom:
                secretKeyRef:
                  name: {svc}-db-credentials
                  key: password
            - name: API_TOKEN
              valueFrom:
                secretKeyRef:
                  name: {svc}-api
                  key: token
          volumeMounts:
            - name: tls
              mountPath: /etc/{svc}/tls
      volumes:
        - name: tls
          secret:
            secretName: {svc}-tls
)~"},
    {"docker-compose.{svc}.yml", R"~(services:
  {svc}:
    build: ./services/{svc}
    environment:
      POSTGRES_USER: {svc}
      POSTGRES_PASSWORD_FILE: /run/secrets/postgres_password
      REDIS_URL: redis://cache:6379/0
      TOKEN_ISSUER: https://auth.example.com/realms/{svc}
    secrets:
      - postgres_password
    ports:
      - "{port}:{port}"
secrets:
  postgres_password:
    file: ./secrets/postgres_password.txt
)~"},
    {"config/{svc}.ini", R"~([server]
host = 0.0.0.0
port = {port}
workers = 4

[auth]
password_min_length = 12
password_hash = argon2id
token_lifetime = 3600
session_secret_file = /etc/{svc}/session.key
require_password_change = true

[logging]
level = info
path = /var/log/{svc}/{svc}.log
)~"},
    {".github/workflows/{svc}.yml", R"~(name: {svc} tests
on: [push, pull_request]
jobs:
  test:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-python@v5
        with:
          python-version: "3.12"
      - run: pip install -r requirements.txt
      - run: pytest -q
        env:
          DATABASE_PASSWORD: ${{ secrets.DATABASE_PASSWORD }}
          API_TOKEN: ${{ secrets.{SVC}_API_TOKEN }}
)~"},
    {"scripts/backup-{svc}.sh", R"~(#!/bin/sh
# Nightly dump of the {svc} database; the password comes from ~/.pgpass.
set -eu
PGPASSWORD="$(cat /run/secrets/{svc}_db)"
export PGPASSWORD
pg_dump -h db.internal -U {svc} {svc} | gzip > /backups/{svc}/$(date +%F).sql.gz
mysqldump --defaults-extra-file=/etc/{svc}/my.cnf --single-transaction {svc} > /backups/{svc}.sql
echo "backup of {svc} written to /backups/{svc}"
)~"},
    {"README-{svc}.md", R"~(# {Svc} service

The {svc} service issues session tokens for the web front end.

## Password policy: at least twelve characters

Passwords are hashed with Argon2id. The secret: always run the tests first.

## Configuration

| Setting | Meaning |
|---|---|
| `password_min_length` | shortest accepted password |
| `token_lifetime` | seconds a token stays valid |

Secrets are read from files under `/run/secrets/`, never from the environment.
See the design notes at https://docs.google.com/document/d/1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms/edit?usp=sharing
and the budget in /home/jane/Documents/Projects/2024-Q3-Budget-Review/final_v2.
Tokens: use the `--token-file` option rather than passing a token on the command line.
)~"},
    {"{svc}/package.json", R"~({
  "name": "@example/{svc}",
  "version": "1.{n}.0",
  "private": true,
  "scripts": {
    "build": "tsc -p tsconfig.json",
    "test": "vitest run",
    "lint": "eslint src --ext .ts"
  },
  "dependencies": {
    "bcrypt": "^5.1.1",
    "jsonwebtoken": "^9.0.2",
    "passport": "^0.7.0"
  }
}
)~"},
    {"src/{svc}/settings.rs", R"~(use serde::Deserialize;
use std::path::PathBuf;

#[derive(Debug, Deserialize)]
pub struct Settings {
    pub listen: String,
    pub password_file: PathBuf,
    pub token_ttl: u64,
}

impl Settings {
    pub fn password(&self) -> std::io::Result<String> {
        let password = std::fs::read_to_string(&self.password_file)?;
        Ok(password.trim().to_string())
    }
}

pub fn check(secret: &str, candidate: &str) -> bool {
    constant_time_eq(secret.as_bytes(), candidate.as_bytes())
}
)~"},
    {"db/migrations/{n}_{svc}_users.sql", R"~(CREATE TABLE {svc}_users (
    id BIGSERIAL PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    password_changed_at TIMESTAMPTZ,
    api_token_hash TEXT
);
CREATE INDEX {svc}_users_email ON {svc}_users (email);
)~"},
    {"config/{svc}.properties", R"~(server.port={port}
spring.datasource.url=jdbc:postgresql://db.internal:5432/{svc}
spring.datasource.username={svc}
spring.datasource.password=${{SVC}_DB_PASSWORD}
security.oauth2.client.client-secret=${OAUTH_CLIENT_SECRET}
management.endpoints.web.exposure.include=health,info
)~"},
    {"src/{svc}/web.xml", R"~(<?xml version="1.0" encoding="UTF-8"?>
<web-app>
  <display-name>{Svc}</display-name>
  <context-param>
    <param-name>passwordPolicy</param-name>
    <param-value>strict</param-value>
  </context-param>
  <security-constraint>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
  </security-constraint>
</web-app>
)~"},
}};

constexpr std::array<std::string_view, 16> kServices = {"billing", "orders",  "gateway", "search",  "ledger", "inventory",
                                                        "mailer",  "reports", "catalog", "profile", "notify", "scheduler",
                                                        "payments", "audit",  "storage", "session"};

std::string fill(std::string_view form, std::string_view svc, uint32_t n, uint32_t port) {
  std::string upper(svc), capital(svc);
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  capital[0] = upper[0];
  std::string out;
  for (size_t i = 0; i < form.size();) {
    auto take = [&](std::string_view marker, std::string_view value) {
      if (form.substr(i, marker.size()) != marker) return false;
      out.append(value);
      i += marker.size();
      return true;
    };
    if (take("{svc}", svc) || take("{Svc}", capital) || take("{SVC}", upper) || take("{n}", std::to_string(n)) ||
        take("{port}", std::to_string(port)))
      continue;
    out.push_back(form[i++]);
  }
  return out;
}

}  // namespace

std::vector<GeneratedFile> generate_source_tree(size_t files, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<GeneratedFile> out;
  out.reserve(files);
  for (size_t i = 0; i < files; ++i) {
    const FileForm& form = kForms[i % kForms.size()];
    const std::string_view svc = kServices[rng() % kServices.size()];
    const uint32_t n = 1 + rng() % 400;
    const uint32_t port = 8000 + rng() % 1000;
    out.push_back({fill(form.name, svc, n, port) + "#" + std::to_string(i), fill(form.text, svc, n, port)});
  }
  return out;
}

}  // namespace tq::bench
