"""Server messages as SQL Server words them, and the exceptions that carry
them from a statement to the connection that answers it."""

# ---------------------------------------------------------------------------
# Server messages: number -> (class, state, text)

MESSAGES = {
    102: (15, 1, "Incorrect syntax near '%s'."),
    105: (15, 1, "Unclosed quotation mark after the character string '%s'."),
    113: (15, 1, "Missing end comment mark '*/'."),
    156: (15, 1, "Incorrect syntax near the keyword '%s'."),
    195: (15, 10, "'%s' is not a recognized built-in function name."),
    207: (16, 1, "Invalid column name '%s'."),
    137: (15, 2, 'Must declare the scalar variable "%s".'),
    208: (16, 1, "Invalid object name '%s'."),
    245: (16, 1, "Conversion failed when converting the %s value '%s' to data type %s."),
    229: (14, 5, "The SELECT permission was denied on the object '%s', database '%s', schema '%s'."),
    262: (14, 1, "%s permission denied in database '%s'."),
    297: (16, 1, "The user does not have permission to perform this action."),
    300: (14, 1, "%s permission was denied on object '%s', database '%s'."),
    911: (16, 1, "Database '%s' does not exist. Make sure that the name is entered correctly."),
    916: (14, 1, 'The server principal "%s" is not able to access the database "%s" under the current security context.'),
    924: (14, 1, "Database '%s' is already open and can only have one user at a time."),
    927: (14, 2, "Database '%s' cannot be opened. It is in the middle of a restore."),
    942: (14, 4, "Database '%s' cannot be opened because it is offline."),
    1834: (16, 1, "The file '%s' cannot be overwritten.  It is being used by database '%s'."),
    3013: (16, 1, "%s is terminating abnormally."),
    3014: (0, 1, "%s successfully processed %d pages in %.3f seconds (%.3f MB/sec)."),
    3043: (16, 1, "BACKUP '%s' detected an error on page (%d:%d) in file '%s'."),
    3101: (16, 1, "Exclusive access could not be obtained because the database is in use."),
    3102: (16, 1, "%s cannot process database '%s' because it is in use by this session. It is recommended that "
                  "the master database be used when performing this operation."),
    3110: (14, 1, "User does not have permission to RESTORE database '%s'."),
    3119: (16, 1, "Problems were identified while planning for the RESTORE statement. Previous messages provide details."),
    3142: (16, 1, 'File "%s" cannot be restored over the existing "%s". Reissue the RESTORE statement using WITH '
                  'REPLACE to overwrite pre-existing files, or WITH MOVE to identify an alternate location.'),
    3147: (16, 3, "Backup and restore operations are not allowed on database tempdb."),
    3154: (16, 4, "The backup set holds a backup of a database other than the existing '%s' database."),
    3156: (16, 3, "File '%s' cannot be restored to '%s'. Use WITH MOVE to identify a valid location for the file."),
    3159: (16, 1, "The tail of the log for the database \"%s\" has not been backed up. Use BACKUP LOG WITH NORECOVERY "
                  "to backup the log if it contains work you do not want to lose. Use the WITH REPLACE or WITH STOPAT "
                  "clause of the RESTORE statement to just overwrite the contents of the log."),
    3187: (16, 1, "RESTORE WITH CHECKSUM cannot be specified because the backup set does not contain checksum "
                  "information."),
    3201: (16, 1, "Cannot open backup device '%s'. Operating system error %s."),
    3202: (16, 1, 'Write on "%s" failed: %s.'),
    3234: (16, 2, "Logical file '%s' is not part of database '%s'. Use RESTORE FILELISTONLY to list the logical file names."),
    3241: (16, 0, "The media family on device '%s' is incorrectly formed. SQL Server cannot process this media family."),
    3262: (0, 1, "The backup set on file 1 is valid."),
    3701: (11, 1, "Cannot drop the database '%s', because it does not exist or you do not have permission."),
    3702: (16, 4, 'Cannot drop database "%s" because it is currently in use.'),
    3708: (16, 1, "Cannot drop the database '%s' because it is a system database."),
    4035: (0, 1, "Processed %d pages for database '%s', file '%s' on file 1."),
    8179: (16, 4, "Could not find prepared statement with handle %s."),
    4060: (11, 1, 'Cannot open database "%s" requested by the login. The login failed.'),
    2812: (16, 62, "Could not find stored procedure '%s'."),
    2520: (16, 11, "Could not find database '%s'. The database either does not exist, or was dropped before a "
                   "statement tried to use it. Verify if the database exists by querying the sys.databases catalog "
                   "view."),
    8939: (16, 98, "Table error: Object ID %d, index ID 1, partition ID %d, alloc unit ID %d (type In-row data), "
                   "page (1:%d). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed. Values are 2057 and -4."),
    8989: (16, 1, "CHECKDB found 0 allocation errors and %d consistency errors in database '%s'."),
    5011: (14, 5, "User does not have permission to alter database '%s', the database does not exist, or the "
                  "database is not in a state that allows access checks."),
    5052: (16, 1, "ALTER DATABASE is not permitted while a database is in the Restoring state."),
    5069: (16, 1, "ALTER DATABASE statement failed."),
    5133: (16, 1, 'Directory lookup for the file "%s" failed with the operating system error %s.'),
    5701: (0, 2, "Changed database context to '%s'."),
    5703: (0, 1, "Changed language setting to %s."),
    15007: (16, 1, "'%s' is not a valid login or you do not have permission."),
    15014: (16, 1, "The role '%s' does not exist in the current database."),
    15023: (16, 1, "User, group, or role '%s' already exists in the current database."),
    15025: (16, 2, "The server principal '%s' already exists."),
    15063: (16, 1, "The login already has an account under a different user name."),
    15080: (16, 1, "Cannot use parameter PASSWORD for a Windows login."),
    15151: (16, 1, "Cannot %s the %s '%s', because it does not exist or you do not have permission."),
    15247: (16, 1, "User does not have permission to perform this action."),
    15401: (11, 1, "Windows NT user or group '%s' not found. Check the name again."),
    15410: (11, 1, "User or role '%s' does not exist in this database."),
    15434: (16, 1, "Could not drop login '%s' as the user is currently logged in."),
    18452: (14, 1, "Login failed. The login is from an untrusted domain and cannot be used with Integrated "
                   "authentication."),
    18456: (14, 1, "Login failed for user '%s'."),
    18470: (14, 1, "Login failed for user '%s'. Reason: The account is disabled."),
}

OS_ERRORS = {
    2: "2(The system cannot find the file specified.)",
    3: "3(The system cannot find the path specified.)",
    5: "5(Access is denied.)",
    32: "32(The process cannot access the file because it is being used by another process.)",
    112: "112(There is not enough space on the disk.)",
}


def msg(number, *args, state=None):
    """One server message as (number, state, class, text)."""
    cls, st, text = MESSAGES[number]
    return (number, st if state is None else state, cls, text % args if args else text)


class SqlError(Exception):
    """Errors raised by one statement.  abort=False lets the batch go on, as SQL
    Server does after a statement-level failure that must not hide later work."""

    def __init__(self, *errors, abort=True):
        super().__init__(errors[0][3] if errors else "error")
        self.errors = list(errors)
        self.abort = abort


class Cancelled(Exception):
    """The client sent an attention while a statement ran."""


class Dropped(Exception):
    """The connection is to be (or was) closed."""


def os_error_text(e):
    import errno
    code = {errno.ENOENT: 3, errno.ENOTDIR: 3, errno.EACCES: 5, errno.EPERM: 5, errno.EROFS: 5, errno.EISDIR: 5,
            errno.ENOSPC: 112, errno.EBUSY: 32}.get(getattr(e, "errno", None), 5)
    return OS_ERRORS[code]
