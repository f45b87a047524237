"""Private record linkage between two parties, both run in this one script.

Party A and party B each hold a CSV of people (no header; first name, last name,
year of birth, zip code). They learn which of their records describe the same person
without either seeing the other's values: each hashes its fields under its own secret
key, the other applies its key on top, and matching happens on the doubly keyed
values. Every package crosses between the parties as bytes (over an authenticated
channel in real use: the application's job). Two rules run in cascade: first an
exact match on last name, year and zip code; then, for records not matched yet, a
similar first name (MinHash bands of its shingles) with an equal year. The count of
one-to-one pairs on each side is compared with the three planted in the data. Under a
second, well under 1 GB.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/record_linkage.py
"""

try:
    # First: in the repository, names the Python and module path needed.
    import _environment  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "_environment":
        raise
    # Copied out of examples/: the installed module is all it needs.

import os
import sys
import tempfile

import _pynorvanta_cppwrappers as nv

FIELDS = ["first", "last", "year", "zip"]
A_ROWS = ["alice,smith,1980,10001", "bob,jones,1975,20002", "carol,white,1990,30003",
          "dave,green,1985,40004", "eve,black,1970,50005"]
# bob is the same record; carol moved (another zip) and spells her name "carole";
# "Dave" is written in capitals. The other two people are A's only or B's only.
B_ROWS = ["bob,jones,1975,20002", "carole,white,1990,39999", "DAVE,Green,1985,40004",
          "frank,stone,1965,60006"]
PLANTED = {("bob", "jones"), ("carol", "white"), ("dave", "green")}


def carry(package: nv.RecordLinkagePackage, rule: nv.RecordLinkageRule
          ) -> nv.RecordLinkagePackage:
    """A package as the other party receives it."""
    received = nv.RecordLinkagePackage(rule)
    received.load_from_buffer(package.save_to_buffer())
    return received


def run_rule(a: nv.RecordLinkageManager, b: nv.RecordLinkageManager,
             rule: nv.RecordLinkageRule) -> None:
    """The six steps of one rule on both sides, in the order they must come."""
    for p in (a, b):
        p.set_current_rule(rule)
    ea, eb = a.encrypt_fields_for_equal_rule(), b.encrypt_fields_for_equal_rule()
    ea, eb = carry(ea, rule), carry(eb, rule)          # each to the other party
    a.apply_secret_key_to_records(eb)                  # and back, with its key applied
    b.apply_secret_key_to_records(ea)
    ea, eb = carry(ea, rule), carry(eb, rule)
    a.match_records_by_equal_rule(ea, eb)
    b.match_records_by_equal_rule(eb, ea)
    sa, sb = a.encrypt_fields_for_similar_rule(), b.encrypt_fields_for_similar_rule()
    sa, sb = carry(sa, rule), carry(sb, rule)
    a.apply_secret_key_to_records(sb)
    b.apply_secret_key_to_records(sa)
    sa, sb = carry(sa, rule), carry(sb, rule)
    a.match_records_by_similar_rule(sa, sb)
    b.match_records_by_similar_rule(sb, sa)


def main() -> int:
    config = nv.RecordLinkageConfig()
    config.set_records_fields(FIELDS, "first")         # the name field is normalised too
    config.set_num_bands_and_size_bands(20, 2)         # MinHash: 20 bands of 2 hashes

    exact = nv.RecordLinkageRule(config)
    for field in ("last", "year", "zip"):
        exact.set_field(field, nv.RL_RULE_EQUAL)
    similar = nv.RecordLinkageRule(config)
    similar.set_field("first", nv.RL_RULE_SIMILAR, shingles_size=2)
    similar.set_field("year", nv.RL_RULE_EQUAL)

    with tempfile.TemporaryDirectory() as tmp:
        parties = []
        for name, rows in (("a", A_ROWS), ("b", B_ROWS)):
            path = os.path.join(tmp, name + ".csv")
            with open(path, "w") as f:
                f.write("\n".join(rows) + "\n")
            party = nv.RecordLinkageManager(config)
            party.init_records_from_file(path, -1)      # -1: every record
            parties.append(party)
    a, b = parties
    for rule in (exact, similar):
        run_rule(a, b, rule)

    matched, blocked = a.get_num_matched_records()
    print(f"party A: {matched} records matched one-to-one, {blocked} blocked (several partners)")
    a.report_matched_records()                         # prints A's matched records
    ok = (matched, blocked) == (len(PLANTED), 0) and b.get_num_matched_records() == (3, 0)
    print("record linkage example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
