window.fixtureI18n = "ü";
