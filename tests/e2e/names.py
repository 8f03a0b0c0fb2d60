"""The names Arcadel gives the files of a destination folder (and the archive
it writes in the staging folder), for the tests that make or look for them."""

import datetime
import re

NIGHTLY = re.compile(r"^arcadel-\d{8}-\d{4}\.zip$")
SAFETY_PREFIX = "arcadel-antes-de-recuperar-"
UNCHECKED = ".comprobando"
FAILED_CHECK = ".no-verificada"
PARTIAL = ".partial"
_STAMP = "%Y%m%d-%H%M"


def _when(args):
    if len(args) == 1 and isinstance(args[0], datetime.datetime):
        return args[0]
    return datetime.datetime(*args)


def nightly(*when):
    """nightly(datetime) or nightly(2026, 3, 7, 0, 30): the nightly archive of that minute."""
    return "arcadel-" + _when(when).strftime(_STAMP) + ".zip"


def safety(when, sequence=1):
    name = SAFETY_PREFIX + when.strftime(_STAMP)
    return name + (".zip" if sequence == 1 else "-%d.zip" % sequence)


def time_of(name):
    """The minute a nightly archive's name carries."""
    return datetime.datetime.strptime(name, "arcadel-" + _STAMP + ".zip")


def unchecked(name):
    return name + UNCHECKED


def failed_check(name):
    return name + FAILED_CHECK


def partial(name):
    return name + PARTIAL
