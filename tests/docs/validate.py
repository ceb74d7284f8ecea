#!/usr/bin/env python3
"""Checks documents against the schemas in docs/schemas.

    validate.py SCHEMAS_DIR CASES.json

CASES.json is a list of {"schema": NAME, "instance": DOCUMENT, "valid": true|false}. Prints each
case whose verdict differs and exits 1 if there is one.
"""
import json
import sys

import jsonschema


def main():
    folder, cases_path = sys.argv[1], sys.argv[2]
    validators = {}
    wrong = 0
    with open(cases_path) as cases:
        for case in json.load(cases):
            name = case["schema"]
            if name not in validators:
                with open(f"{folder}/{name}.schema.json") as text:
                    schema = json.load(text)
                jsonschema.Draft202012Validator.check_schema(schema)
                validators[name] = jsonschema.Draft202012Validator(schema)
            errors = list(validators[name].iter_errors(case["instance"]))
            if bool(errors) == case["valid"]:
                wrong += 1
                verdict = errors[0].message if errors else "accepted"
                print(f"{name}: {json.dumps(case['instance'])}: expected {'valid' if case['valid'] else 'invalid'}, {verdict}")
    print(f"{len(validators)} schemas, {wrong} wrong verdicts")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
