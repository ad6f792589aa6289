// Compiles every schema of a manifest with Ajv's draft 2020-12 validator in
// strict mode and checks the instances that must pass and those that must
// fail. Usage: node validate.mjs <manifest.json>. Prints one line per
// problem; exits 1 when there is any.
import Ajv2020 from "ajv/dist/2020.js";
import { readFileSync } from "node:fs";

const manifest = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });

// The integer and float formats the schemas name, checked for real.
const unsigned = (max) => ({ type: "number", validate: (x) => Number.isInteger(x) && x >= 0 && x <= max });
ajv.addFormat("uint16", unsigned(65535));
ajv.addFormat("uint32", unsigned(4294967295));
ajv.addFormat("uint64", unsigned(Number.POSITIVE_INFINITY));
ajv.addFormat("uint", unsigned(Number.POSITIVE_INFINITY));
ajv.addFormat("float", { type: "number", validate: Number.isFinite });
ajv.addFormat("double", { type: "number", validate: Number.isFinite });

const load = (path) => JSON.parse(readFileSync(path, "utf8"));
let problems = 0;
let checked = 0;
for (const entry of manifest) {
  let validate;
  try {
    validate = ajv.compile(load(entry.schema));
  } catch (error) {
    console.log(`${entry.name}: schema does not compile: ${error.message}`);
    problems++;
    continue;
  }
  for (const path of entry.valid ?? []) {
    checked++;
    if (!validate(load(path))) {
      console.log(`${entry.name}: ${path} rejected: ${ajv.errorsText(validate.errors)}`);
      problems++;
    }
  }
  for (const path of entry.invalid ?? []) {
    checked++;
    if (validate(load(path))) {
      console.log(`${entry.name}: ${path} accepted but must be rejected`);
      problems++;
    }
  }
}
console.log(`ajv: ${manifest.length} schemas, ${checked} instances, ${problems} problems`);
process.exit(problems === 0 ? 0 : 1);
