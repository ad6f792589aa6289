// Reference reader for the JSON record reading rules, used only to produce
// the expected texts of the records test tables (never by the product).
//
// Input on stdin, one case a line: "<type>\t<hex of the JSON bytes>".
// Output, one line per case: "<type>\t<hex>\tok" or "<type>\t<hex>\terr\t<error text>".
#![allow(dead_code)]

use serde::de::IgnoredAny;
use serde::Deserialize;
use serde_json::Value;
use std::collections::BTreeMap;
use std::io::{self, BufRead, Write};

// Records with the record-default rule also carry a default on each field:
// the rules let a short array form take the defaults, which this serde
// version does only for field-level defaults.

// ---- probes of the generic rules -------------------------------------------

#[derive(Deserialize)]
struct Probe {
    id: u64,
    name: String,
    #[serde(default)]
    count: u32,
    note: Option<String>,
    #[serde(default)]
    tags: Vec<String>,
}

macro_rules! boxed {
    ($name:ident, $t:ty) => {
        #[derive(Deserialize)]
        struct $name {
            v: $t,
        }
    };
}
boxed!(U8Box, u8);
boxed!(U16Box, u16);
boxed!(U32Box, u32);
boxed!(U64Box, u64);
boxed!(I32Box, i32);
boxed!(F32Box, f32);
boxed!(F64Box, f64);
boxed!(BoolBox, bool);
boxed!(StrBox, String);
boxed!(MapBox, BTreeMap<String, u64>);
boxed!(AnyBox, Value);
boxed!(PairBox, (String, u32));
boxed!(OptBox, Option<u64>);
boxed!(DecisionBox, Decision);
boxed!(ReplyBox, WorkerReply);
boxed!(ListBox, Vec<u64>);
boxed!(SkipBox, Vec<IgnoredAny>);

// ---- model worker ------------------------------------------------------------

#[derive(Deserialize)]
struct HelloInfo {
    model_id: String,
    dim: u16,
    max_document_tokens: u64,
    prompt_budget_tokens: Option<u64>,
    #[serde(default)]
    version: String,
    #[serde(default)]
    protocol: u32,
}

#[derive(Deserialize)]
struct ResponseHeader {
    id: u64,
    reply: WorkerReply,
}

#[derive(Deserialize)]
enum WorkerReply {
    Vector,
    Count(Option<u64>),
    Text { text: String, hit_max_tokens: bool },
    Bool(bool),
    Scores(Vec<f32>),
}

#[derive(Deserialize)]
struct ErrorEnvelope {
    id: u64,
    fault: WorkerFault,
}

#[derive(Deserialize)]
struct WorkerFault {
    kind: WorkerFaultKind,
    message: String,
}

#[derive(Deserialize)]
enum WorkerFaultKind {
    Embedding,
    ModelLoadFailed,
    ModelProvisioning,
    InvalidGrammar,
    GenerationFailed,
    PromptTooLong,
    Cancelled,
    VersionMismatch,
    Other,
}

// ---- exit ledger, service error body ----------------------------------------

#[derive(Deserialize, Default)]
#[serde(default)]
struct RunState {
    #[serde(default)]
    running: bool,
    #[serde(default)]
    version: String,
    #[serde(default)]
    started_unix_ms: u64,
    #[serde(default)]
    abnormal_by_version: BTreeMap<String, u64>,
    #[serde(default)]
    panics_by_version: BTreeMap<String, u64>,
    #[serde(default)]
    last_abnormal_unix_ms: Option<u64>,
    #[serde(default)]
    abnormal_times_by_version: BTreeMap<String, Vec<u64>>,
    #[serde(default)]
    startup_version: String,
}

#[derive(Deserialize)]
struct ErrorBody {
    error: ErrorDetail,
}

#[derive(Deserialize)]
struct ErrorDetail {
    code: String,
    message: String,
}

// ---- reasoning ---------------------------------------------------------------

#[derive(Deserialize)]
struct WideningVariants {
    variants: Vec<String>,
}

#[derive(Deserialize)]
struct AgreementCompletion {
    #[serde(default)]
    reasoning: String,
    agree: bool,
}

#[derive(Deserialize)]
struct GroundednessCompletion {
    #[serde(default)]
    reasoning: String,
    grounded: bool,
}

#[derive(Deserialize)]
#[serde(tag = "action", rename_all = "lowercase")]
enum ReasoningStep {
    Expand {
        #[serde(default)]
        reasoning: String,
        id: String,
    },
    Answer {
        #[serde(default)]
        reasoning: String,
        answer: String,
        cited: Vec<String>,
    },
    Abstain {
        #[serde(default)]
        reasoning: String,
    },
    Conflict {
        #[serde(default)]
        reasoning: String,
        cited: Vec<String>,
        summary: String,
    },
}

fn default_auto() -> String {
    "auto".to_string()
}

#[derive(Deserialize)]
struct ReasoningSettings {
    #[serde(default)]
    keep_reasoning_model_loaded: bool,
    #[serde(default)]
    reasoning_enabled: bool,
    #[serde(default = "default_auto")]
    reasoning_tier: String,
}

// ---- learned ranker ------------------------------------------------------------

#[derive(Deserialize)]
struct LtrFile {
    features: Vec<String>,
    #[serde(default)]
    trees: Vec<Vec<LtrNode>>,
    linear: Option<LtrLinear>,
    #[serde(default)]
    ensemble: Vec<LtrMember>,
}

#[derive(Deserialize)]
struct LtrMember {
    #[serde(default)]
    trees: Vec<Vec<LtrNode>>,
    #[serde(default)]
    linear: Option<LtrLinear>,
}

#[derive(Deserialize)]
struct LtrLinear {
    w: Vec<f64>,
    #[serde(default)]
    b: f64,
}

#[derive(Deserialize)]
struct LtrNode {
    f: i32,
    #[serde(default)]
    t: f64,
    #[serde(default)]
    l: usize,
    #[serde(default)]
    r: usize,
    #[serde(default)]
    v: f64,
}

// ---- sync ----------------------------------------------------------------------

#[derive(Deserialize)]
#[serde(tag = "op", rename_all = "lowercase")]
enum SyncOp {
    Create {
        key: String,
        t: u64,
        partition: Option<String>,
        text: String,
        tags: Vec<String>,
        object_type: Option<String>,
        block_type: u8,
        visibility: u8,
        pending: bool,
        authoritative: bool,
        edges_out: Vec<SyncEdge>,
        memory_group: Option<(String, u32)>,
        #[serde(default)]
        memory_glued: bool,
        #[serde(default)]
        memory_pieces: u32,
        #[serde(default)]
        author: Option<Author>,
        embedding: String,
        model_id: String,
        dim: u16,
    },
    Tombstone {
        key: String,
        deleted_at: u64,
    },
    Partition {
        id: String,
        t: u64,
        display_name: String,
        archived: bool,
        repo_identity: Option<String>,
    },
}

#[derive(Deserialize)]
struct SyncEdge {
    to: String,
    relation_type: String,
}

#[derive(Deserialize, Default)]
#[serde(default)]
struct Author {
    #[serde(default)]
    client: Option<String>,
    #[serde(default)]
    session: Option<String>,
    #[serde(default)]
    account: Option<String>,
    #[serde(default)]
    device: Option<String>,
}

#[derive(Deserialize)]
struct BatchProbe {
    ops: Vec<SyncOp>,
}

#[derive(Deserialize)]
struct JournalLine {
    s: u64,
    k: JournalKind,
    id: String,
    t: u64,
}

#[derive(Deserialize)]
enum JournalKind {
    #[serde(rename = "o")]
    Memory,
    #[serde(rename = "p")]
    Partition,
}

// ---- chat exports -----------------------------------------------------------------

mod chatgpt {
    use super::*;
    use std::collections::HashMap;

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Conv {
        #[serde(default)]
        conversation_id: Option<String>,
        #[serde(default)]
        id: Option<String>,
        #[serde(default)]
        title: Value,
        #[serde(default)]
        create_time: Value,
        #[serde(default)]
        update_time: Value,
        #[serde(default)]
        current_node: Option<String>,
        #[serde(default)]
        mapping: Option<HashMap<String, Node>>,
        #[serde(default)]
        is_do_not_remember: Value,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Node {
        #[serde(default)]
        message: Option<Msg>,
        #[serde(default)]
        parent: Option<String>,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Msg {
        #[serde(default)]
        author: Option<Author>,
        #[serde(default)]
        content: Option<Content>,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Author {
        #[serde(default)]
        role: Option<String>,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Content {
        #[serde(default)]
        content_type: Option<String>,
        #[serde(default)]
        parts: Option<Vec<Value>>,
    }
}

mod claude {
    use super::*;

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Conv {
        #[serde(default)]
        uuid: Value,
        #[serde(default)]
        name: Value,
        #[serde(default)]
        created_at: Value,
        #[serde(default)]
        updated_at: Value,
        #[serde(default)]
        chat_messages: Option<Vec<Option<Msg>>>,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Msg {
        #[serde(default)]
        uuid: Value,
        #[serde(default)]
        text: Value,
        #[serde(default)]
        sender: Value,
        #[serde(default)]
        created_at: Value,
        #[serde(default)]
        parent_message_uuid: Value,
        #[serde(default)]
        attachments: Option<Vec<IgnoredAny>>,
        #[serde(default)]
        files: Option<Vec<Option<FileRef>>>,
        #[serde(default)]
        content: Option<Vec<Option<Block>>>,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct Block {
        #[serde(default)]
        #[serde(rename = "type")]
        kind: Value,
        #[serde(default)]
        text: Value,
    }

    #[derive(Deserialize, Default)]
    #[serde(default)]
    pub struct FileRef {
        #[serde(default)]
        file_name: Value,
    }
}

// ---- hosted site, daemon state, relay, clients ---------------------------------

#[derive(Deserialize)]
struct LaunchOutcome {
    project_id: String,
    name: String,
    slug: String,
    url: String,
    version: u64,
    files: u64,
    total_bytes: u64,
    status: String,
    first_launch: bool,
    summary: String,
}

fn default_true() -> bool {
    true
}

#[derive(Deserialize)]
struct LiveFile {
    #[serde(default = "default_true")]
    enabled: bool,
    #[serde(default)]
    endpoint: Option<String>,
    #[serde(default)]
    token: String,
    #[serde(default)]
    use_account: bool,
}

#[derive(Deserialize)]
struct CompactionIntent {
    output_segment_id: u64,
    input_segment_ids: Vec<u64>,
}

#[derive(Deserialize)]
struct RecentForget {
    key: String,
    #[serde(default)]
    chunk_keys: Vec<String>,
    deleted_at_unix_ms: u64,
    kind: ForgetKind,
    #[serde(default)]
    partition_id: String,
    #[serde(default)]
    client: Option<String>,
    #[serde(default)]
    mode: Option<String>,
    #[serde(default)]
    restore_supersedes: Option<String>,
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
enum ForgetKind {
    Forget,
    PartitionArchive,
}

#[derive(Deserialize)]
struct LastBackup {
    at_unix_ms: u64,
    snapshot_id: String,
    bytes_written: u64,
}

#[derive(Deserialize)]
struct RelayStatusFile {
    state: String,
    #[serde(default)]
    detail: Option<String>,
    pid: u32,
    since_unix_ms: u64,
    updated_unix_ms: u64,
}

#[derive(Deserialize, Default)]
#[serde(default)]
struct ClientIdentitySettings {
    #[serde(default)]
    require_tokens: bool,
    #[serde(default)]
    known: Vec<KnownClient>,
    #[serde(default)]
    tokens: BTreeMap<String, String>,
}

#[derive(Deserialize)]
struct KnownClient {
    name: String,
    #[serde(default)]
    host_exe: Option<String>,
    first_seen_unix_ms: u64,
    last_seen_unix_ms: u64,
    decision: Decision,
    #[serde(default)]
    token_label: Option<String>,
}

#[derive(Deserialize)]
#[serde(rename_all = "lowercase")]
enum Decision {
    Pending,
    Allowed,
    Blocked,
}

// ---- driver ----------------------------------------------------------------------

fn check<T: for<'de> Deserialize<'de>>(bytes: &[u8]) -> Result<(), String> {
    serde_json::from_slice::<T>(bytes).map(|_| ()).map_err(|e| e.to_string())
}

fn check_stream<T: for<'de> Deserialize<'de>>(bytes: &[u8]) -> Result<(), String> {
    serde_json::from_reader::<_, T>(bytes).map(|_| ()).map_err(|e| e.to_string())
}

fn run(kind: &str, bytes: &[u8]) -> Option<Result<(), String>> {
    Some(match kind {
        "Probe" => check::<Probe>(bytes),
        "U8Box" => check::<U8Box>(bytes),
        "U16Box" => check::<U16Box>(bytes),
        "U32Box" => check::<U32Box>(bytes),
        "U64Box" => check::<U64Box>(bytes),
        "I32Box" => check::<I32Box>(bytes),
        "F32Box" => check::<F32Box>(bytes),
        "F64Box" => check::<F64Box>(bytes),
        "BoolBox" => check::<BoolBox>(bytes),
        "StrBox" => check::<StrBox>(bytes),
        "MapBox" => check::<MapBox>(bytes),
        "AnyBox" => check::<AnyBox>(bytes),
        "PairBox" => check::<PairBox>(bytes),
        "OptBox" => check::<OptBox>(bytes),
        "DecisionBox" => check::<DecisionBox>(bytes),
        "ReplyBox" => check::<ReplyBox>(bytes),
        "ListBox" => check::<ListBox>(bytes),
        "SkipBox" => check::<SkipBox>(bytes),
        "AnyValue" => check::<Value>(bytes),
        "HelloInfo" => check::<HelloInfo>(bytes),
        "ResponseHeader" => check::<ResponseHeader>(bytes),
        "ErrorEnvelope" => check::<ErrorEnvelope>(bytes),
        "RunState" => check::<RunState>(bytes),
        "ErrorBody" => check::<ErrorBody>(bytes),
        "WideningVariants" => check::<WideningVariants>(bytes),
        "AgreementCompletion" => check::<AgreementCompletion>(bytes),
        "GroundednessCompletion" => check::<GroundednessCompletion>(bytes),
        "ReasoningStep" => check::<ReasoningStep>(bytes),
        "ReasoningSettings" => check::<ReasoningSettings>(bytes),
        "LtrFile" => check::<LtrFile>(bytes),
        "SyncOp" => check::<SyncOp>(bytes),
        "BatchProbe" => check::<BatchProbe>(bytes),
        "JournalLine" => check::<JournalLine>(bytes),
        "ChatGptConvList" => check::<Vec<chatgpt::Conv>>(bytes),
        "ChatGptConv" => check::<chatgpt::Conv>(bytes),
        "ClaudeConv" => check::<Option<claude::Conv>>(bytes),
        "LaunchOutcome" => check_stream::<LaunchOutcome>(bytes),
        "LiveFile" => check::<LiveFile>(bytes),
        "CompactionIntent" => check::<CompactionIntent>(bytes),
        "RecentForget" => check::<RecentForget>(bytes),
        "RecentForgetList" => check::<Vec<RecentForget>>(bytes),
        "LastBackup" => check::<LastBackup>(bytes),
        "RelayStatusFile" => check::<RelayStatusFile>(bytes),
        "ClientIdentitySettings" => check::<ClientIdentitySettings>(bytes),
        _ => return None,
    })
}

// Keeps one case per line: backslashes doubled, line breaks and other
// control characters written as escapes.
fn escape(text: &str) -> String {
    let mut out = String::new();
    for c in text.chars() {
        match c {
            '\\' => out.push_str("\\\\"),
            '\n' => out.push_str("\\n"),
            '\r' => out.push_str("\\r"),
            '\t' => out.push_str("\\t"),
            c if (c as u32) < 0x20 || c == '\u{85}' || c == '\u{2028}' || c == '\u{2029}' => {
                out.push_str(&format!("\\u{{{:x}}}", c as u32))
            }
            c => out.push(c),
        }
    }
    out
}

fn from_hex(hex: &str) -> Vec<u8> {
    (0..hex.len())
        .step_by(2)
        .map(|i| u8::from_str_radix(&hex[i..i + 2], 16).expect("hex"))
        .collect()
}

fn main() {
    let stdin = io::stdin();
    let stdout = io::stdout();
    let mut out = stdout.lock();
    for line in stdin.lock().lines() {
        let line = line.expect("input");
        if line.is_empty() {
            continue;
        }
        let (kind, hex) = line.split_once('\t').unwrap_or((line.as_str(), ""));
        let bytes = from_hex(hex);
        match run(kind, &bytes) {
            Some(Ok(())) => writeln!(out, "{}\t{}\tok", kind, hex).unwrap(),
            Some(Err(e)) => writeln!(out, "{}\t{}\terr\t{}", kind, hex, escape(&e)).unwrap(),
            None => panic!("unknown type {}", kind),
        }
    }
}
