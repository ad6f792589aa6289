"""Checks every schema of a manifest with python3-jsonschema's draft 2020-12
validator (the schema against the meta-schema, then the instances that must
pass and those that must fail). Usage: python3 validate_schemas.py
<manifest.json>. Prints one line per problem; exits 1 when there is any."""

import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError


def load(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def main(manifest_path):
    manifest = load(manifest_path)
    problems = 0
    checked = 0
    for entry in manifest:
        schema = load(entry["schema"])
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as error:
            print(f"{entry['name']}: schema does not compile: {error.message}")
            problems += 1
            continue
        validator = Draft202012Validator(schema)
        for path in entry.get("valid", []):
            checked += 1
            errors = sorted(validator.iter_errors(load(path)), key=lambda e: list(e.path))
            if errors:
                print(f"{entry['name']}: {path} rejected: {errors[0].message} at {list(errors[0].path)}")
                problems += 1
        for path in entry.get("invalid", []):
            checked += 1
            if validator.is_valid(load(path)):
                print(f"{entry['name']}: {path} accepted but must be rejected")
                problems += 1
    print(f"jsonschema: {len(manifest)} schemas, {checked} instances, {problems} problems")
    return 0 if problems == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
