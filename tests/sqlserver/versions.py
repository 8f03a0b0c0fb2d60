"""SQL Server releases as the test server plays them: what a ProductVersion
text means, and what each release lacks that a later one has (syntax,
functions, views and columns), with the errors its parser and binder give
for them."""

import re

from .grammar import tokenize
from .messages import SqlError, msg

DEFAULT_VERSION = "16.0.1000.6"

# (major, minor): product name, internal database version (RESTORE HEADERONLY
# DatabaseVersion), compatibility level of a new database, TDS version of
# LOGINACK.
RELEASES = {
    (9, 0): ("2005", 611, 90, 0x72090002),
    (10, 0): ("2008", 655, 100, 0x730A0003),
    (10, 50): ("2008 R2", 661, 100, 0x730B0003),
    (11, 0): ("2012", 706, 110, 0x74000004),
    (12, 0): ("2014", 782, 120, 0x74000004),
    (13, 0): ("2016", 852, 130, 0x74000004),
    (14, 0): ("2017", 869, 140, 0x74000004),
    (15, 0): ("2019", 904, 150, 0x74000004),
    (16, 0): ("2022", 957, 160, 0x74000004),
}


class Version:
    """A ProductVersion text such as "10.50.6000.34"; compares as a tuple."""

    def __init__(self, text):
        m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(?:\.(\d+))?", str(text))
        if m is None:
            raise ValueError("version must read major.minor.build[.revision], such as 10.50.6000.34")
        self.text = str(text)
        self.parts = tuple(int(g or 0) for g in m.groups())
        if self.parts[:2] not in RELEASES:
            raise ValueError("version %s: no SQL Server release %d.%d is known here (%s)" % (
                text, self.parts[0], self.parts[1], ", ".join("%d.%d" % r for r in sorted(RELEASES))))
        self.name, self.database_version, self.compatibility_level, self.tds_version = RELEASES[self.parts[:2]]

    @property
    def major(self):
        return self.parts[0]

    @property
    def minor(self):
        return self.parts[1]

    @property
    def build(self):
        return self.parts[2]

    def at_least(self, *parts):
        return self.parts[:len(parts)] >= parts

    def instance_folder(self, instance):
        """MSSQL10_50.INFOMED, MSSQL16.INFOMED: the folder setup gives an instance."""
        return "MSSQL%d%s.%s" % (self.major, "_%d" % self.minor if self.minor else "", instance)

    def has_update_properties(self):
        """SERVERPROPERTY's ProductMajorVersion, ProductMinorVersion and
        InstanceDefaultDataPath/LogPath: SQL Server 2012 and later "in updates
        beginning in late 2015" (2012 SP3, 2014 RTM CU10 and SP1 CU3), always
        from 2016; NULL before."""
        if self.major >= 13:
            return True
        if self.major == 12:
            return 2556 <= self.build < 4000 or self.build >= 4427
        if self.major == 11:
            return self.build >= 6020
        return False

    def version_text(self, edition, level):
        """@@VERSION."""
        return ("Microsoft SQL Server %s (%s) - %s (X64) \n\tJan  1 2020 00:00:00 \n\t"
                "Copyright (c) Microsoft Corporation\n\t%s on Windows NT 6.3 <X64> (Build 9600: )\n" % (
                    self.name, level, self.text, edition or ""))


# Built-in functions and the release that brought them.
FUNCTIONS_SINCE = {"IS_ROLEMEMBER": (11,)}


def _named(tokens, word):
    """The first token that spells word, keyword or name."""
    return next(t for t in tokens if t.kind in ("word", "name") and t.value.upper() == word)


def _refused(error, token):
    err = SqlError(error)
    err.line = token.line
    return err


def compile_refusal(handler, text, version):
    """The error (SqlError, with the line it names) the given release's
    parser or binder gives for a statement of a known shape that it cannot
    compile, or None.  SQL Server then runs none of the batch."""
    tokens = tokenize(text)
    if handler == "add_member" and not version.at_least(11):
        # ALTER ROLE only takes WITH NAME = before SQL Server 2012.
        add = _named(tokens, "ADD")
        return _refused(msg(156, add.text), add)
    for i, t in enumerate(tokens[:-1]):
        since = FUNCTIONS_SINCE.get(t.value.upper()) if t.kind == "word" else None
        if since and tokens[i + 1].text == "(" and not version.at_least(*since):
            return _refused(msg(195, t.text), t)
    if handler == "sessions" and not version.at_least(11):
        # sys.dm_exec_sessions.database_id came with SQL Server 2012.
        column = _named(tokens, "DATABASE_ID")
        return _refused(msg(207, column.value), column)
    return None


def lacks_server_services(version):
    """sys.dm_server_services came with SQL Server 2008 R2 SP1 (10.50.2500)."""
    return not version.at_least(10, 50, 2500)
