// Validates CycloneDX JSON files against the schema of the version each one declares, with the
// CycloneDX JavaScript library's strict validator (its schemas are part of the package: no
// network). Exit 0 when every file is valid; otherwise each problem is printed and the exit is 1.
//
//   node tools/sbom/validate.js FILE...
'use strict';

const fs = require('fs');
const CDX = require('@cyclonedx/cyclonedx-library');

async function validate(file) {
  const text = fs.readFileSync(file, 'utf8');
  // The library's validators are keyed by the format's version string, as the file declares it.
  const version = JSON.parse(text).specVersion;
  if (!['1.2', '1.3', '1.4', '1.5', '1.6'].includes(version)) {
    return [`unknown specVersion ${JSON.stringify(version)}`];
  }
  const errors = await new CDX.Validation.JsonStrictValidator(version).validate(text);
  return errors === null ? [] : [JSON.stringify(errors, null, 2)];
}

(async () => {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    console.error('usage: node tools/sbom/validate.js FILE...');
    process.exit(2);
  }
  let failed = false;
  for (const file of files) {
    const problems = await validate(file);
    if (problems.length === 0) {
      console.log(`${file}: valid CycloneDX`);
    } else {
      failed = true;
      console.error(`${file}: not valid CycloneDX:\n${problems.join('\n')}`);
    }
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(`validate: ${e.stack || e}`);
  process.exit(1);
});
