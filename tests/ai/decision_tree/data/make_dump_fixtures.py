"""Writes what xgboost's dump_model writes for the stump of make_dataset_fixtures.py, in
its JSON and its text form: files a user may take for a saved model. Run it here with
xgboost installed:

    python make_dump_fixtures.py
"""

import xgboost

booster = xgboost.Booster(model_file="diabetes_sex_stump.json")
booster.dump_model("diabetes_sex_stump_dump.json", dump_format="json")
booster.dump_model("diabetes_sex_stump_dump.txt")
