#include <gtest/gtest.h>

#include <algorithm>

#include "clock.h"
#include "detect.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

SqlValue text(const std::string& s) { return SqlValue{false, false, 0, s}; }
SqlValue num(int64_t n) { return SqlValue{false, true, n, std::to_string(n)}; }
const SqlValue null{};

// One CSV record as schtasks writes it: every field in double quotes, as it
// is (a quote inside is not doubled).
std::string record(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "\"" : ",\"") + f + "\"";
  return line + "\r\n";
}

// Ten columns as "schtasks /Query /FO CSV /V" begins them: name in column 1, command in column 8.
std::vector<std::string> task(const std::string& name, const std::string& command) {
  return {"RECEPCION", name, "06/03/2026 2:00:00", "Listo", "Interactivo/en segundo plano",
          "N/D",       "0",  "RECEPCION\\admin",   command, "N/D"};
}

// The header with a comment column after the first ten, as "/V" has.
std::string listing(std::vector<std::string> header) {
  header.push_back("Comentario");
  std::string h = record(header);
  std::vector<std::string> comment = task("\\Copia Gesden", "C:\\Scripts\\copia.cmd");
  comment.push_back("línea 1\nlínea 2, con coma");  // a comment with a line break
  return h + record(comment) + record(task("\\Arcadel", "C:\\ProgramData\\Arcadel\\arcadel.exe ahora")) +
         record(
             task("\\Mantenimiento", "sqlcmd -S .\\INFOMED -Q \"BACKUP DATABASE GELITE TO DISK='C:\\TMP\\g.bak'\"")) +
         record(task("\\Nocturna", "C:\\Tools\\limpiar.exe")) +  // runs at night, looks like nothing
         h +                                                     // the header again, for the next folder
         record(task("\\Copia Gesden", "C:\\Scripts\\copia.cmd")) +
         record(task("\\Microsoft\\Windows\\Defrag\\ScheduledDefrag", "%windir%\\system32\\defrag.exe -c -h -o")) +
         record(task("\\Copia de Arcadel vieja", "C:\\viejo\\copia.exe")) +  // the program's word: its own
         record({"RECEPCION"}) +                                             // no name column
         record({"RECEPCION", "\\Respaldo Radiografías", "N/D"}) +           // no command column
         record(task("\\Sincronizar", "C:\\Program Files\\GESDEN\\sync.exe /infomed"));
}

const std::vector<std::string> expected = {
    "\\Copia Gesden  →  C:\\Scripts\\copia.cmd",
    "\\Mantenimiento  →  sqlcmd -S .\\INFOMED -Q \"BACKUP DATABASE GELITE TO DISK='C:\\TMP\\g.bak'\"",
    "\\Respaldo Radiografías  →  ",
    "\\Sincronizar  →  C:\\Program Files\\GESDEN\\sync.exe /infomed",
};

int64_t unixAt(int day, int hour, int minute) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(2026, 3, day, hour, minute, 0, t));
  return t.unix;
}

DirEntry file(const std::string& name, int64_t size, int64_t mtime) {
  DirEntry e;
  e.name = name;
  e.info.isRegular = true;
  e.info.size = size;
  e.info.mtime = mtime;
  return e;
}

}  // namespace

TEST(Detect, HistoryLines) {
  struct Case {
    std::vector<SqlValue> row;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{text("GELITE"), text("D"), num(1), text("2026-03-04 23:00"), num(230), text("C:\\INFOMED\\BACKUP\\g.bak")},
            "    2026-03-04 23:00  GELITE       tipo D COPY_ONLY   230 MB  C:\\INFOMED\\BACKUP\\g.bak\n"},
           {{text("GELITE"), text("L"), num(0), text("2026-03-04 23:15"), num(12345), text("C:\\TMP\\log.trn")},
            "    2026-03-04 23:15  GELITE       tipo L  12345 MB  C:\\TMP\\log.trn\n"},
           {{text("GELITE_HISTORICO"), text("I"), num(0), text("2026-03-01 02:00"), num(0), text("{guid}")},
            "    2026-03-01 02:00  GELITE_HISTORICO tipo I     0 MB  {guid}\n"},
           // NULL columns show empty, or 0; the others still show.
           {{null, null, null, null, null, null}, "                   tipo      0 MB  \n"},
       })
    EXPECT_EQ(historyLine(c.row), c.want);
  EXPECT_EQ(historyLine({text("GDOC"), text("D"), null, text("2026-03-02 10:00"), null, null}),
            "    2026-03-02 10:00  GDOC         tipo D     0 MB  \n");
  EXPECT_EQ(historyLine({text("GDOC")}), "      GDOC         tipo      0 MB  \n");
}

TEST(Detect, BackupTasksWhateverTheLanguage) {
  std::vector<std::string> spanish = {"Nombre de host",           "Nombre de tarea",
                                      "Hora próxima ejecución",   "Estado",
                                      "Modo de inicio de sesión", "Última hora de ejecución",
                                      "Último resultado",         "Autor",
                                      "Tarea que se ejecutará",   "Iniciar en"};
  std::vector<std::string> english = {"HostName",      "TASKNAME",    "Next Run Time", "Status",      "Logon Mode",
                                      "Last Run Time", "Last Result", "Author",        "task to run", "Start In"};
  // Neither: the name is taken from column 1 and the command from column 8.
  std::vector<std::string> french = {"Nom de l'hôte",
                                     "Nom de la tâche",
                                     "Prochaine exécution",
                                     "Statut",
                                     "Mode d'ouverture de session",
                                     "Dernière exécution",
                                     "Dernier résultat",
                                     "Auteur",
                                     "Tâche à exécuter",
                                     "Démarrer dans"};
  EXPECT_EQ(backupTasksIn(listing(spanish)), expected);
  EXPECT_EQ(backupTasksIn(listing(english)), expected);
  EXPECT_EQ(backupTasksIn(listing(french)), expected);

  // Columns found by their titles wherever they stand.
  std::string moved = record({"Tarea que se ejecutará", "Nombre de tarea"}) +
                      record({"robocopy D:\\ E:\\", "\\Backup"}) + record({"x"});
  EXPECT_EQ(backupTasksIn(moved), std::vector<std::string>{"\\Backup  →  robocopy D:\\ E:\\"});
  // A name column without a command column leaves the command empty.
  EXPECT_EQ(backupTasksIn(record({"TaskName"}) + record({"\\Copia diaria", "ignored"})),
            std::vector<std::string>{"\\Copia diaria  →  "});
}

TEST(Detect, BackupTasksFromNothingUsable) {
  for (const std::string& csv : {std::string(""), std::string("\r\n"), record({"TaskName", "Task To Run"})})
    EXPECT_TRUE(backupTasksIn(csv).empty()) << quote(csv);
}

// Quotes stand in a task's name and command as the scheduler writes them; a
// field whose closing quote is missing (its line ends inside it) hides only its task.
TEST(Detect, TasksReadAsTheSchedulerWritesThem) {
  const std::vector<std::string> english = {"HostName",    "TaskName",      "Next Run Time", "Status",
                                            "Logon Mode",  "Last Run Time", "Last Result",   "Author",
                                            "Task To Run", "Start In"};
  const std::string gcopia = "\"C:\\Program Files\\Gesden\\GCopia.exe\"";
  const std::string unclosed =
      "\"RECEPCION\",\"\\Backup\",\"N/D\",\"Listo\",\"x\",\"N/D\",\"0\",\"a\",\"sin cerrar\r\n";
  const std::string one = "(no se pudo leer una de las tareas)";
  struct Case {
    std::string csv;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {record(english) + record(task("\\Copia GCopia", gcopia + " /todo")) + record(task("\\Nocturna", gcopia)) +
                record(task("\\Respaldo", "\"C:\\Mis copias\\r.cmd\" \"D:\\Copias\"")),
            {"\\Copia GCopia  →  " + gcopia + " /todo", "\\Nocturna  →  " + gcopia,
             "\\Respaldo  →  \"C:\\Mis copias\\r.cmd\" \"D:\\Copias\""}},
           {record(english) + record(task("\\Copia \"de\" \"noche\"", "x.exe")) +
                record(task("\\G", gcopia + " /copia")),
            {"\\Copia \"de\" \"noche\"  →  x.exe", "\\G  →  " + gcopia + " /copia"}},
           {record(english) + record(task("\\Copia Gesden", "copia.cmd")) + unclosed +
                record(task("\\Mantenimiento", "sqlcmd -Q x")),
            {"\\Copia Gesden  →  copia.cmd", "\\Mantenimiento  →  sqlcmd -Q x", one}},
           {record(english) + unclosed + unclosed + record(task("\\Respaldo", "r.exe")) +
                "\"\\Backup\",\"sin cerrar\r\n",
            {"\\Respaldo  →  r.exe", "(no se pudieron leer 3 de las tareas)"}},
           {record(english) + unclosed, {one}},
           {"\"HostName\",\"TaskName\"\r\n\"X\",\"\\Backup\"x\r\n", {one}},
       })
    EXPECT_EQ(backupTasksIn(c.csv), c.want) << quote(c.csv);
}

// Whoever made a task chose its name and command: a line break or a control
// character in them is shown escaped, never as a line of the report.
// Line breaks within a field fold to blanks; what would still act on the
// console (an escape sequence) is shown quoted.
TEST(Detect, TaskLinesFoldedAndQuoted) {
  std::string csv = record({"TaskName", "Task To Run"}) + record({"\\Copia\r\nnocturna\n", "copia.cmd\n\n/todo"}) +
                    record({"\\Gesden\x1b[2Ksync", "a\rb"});
  EXPECT_EQ(backupTasksIn(csv),
            (std::vector<std::string>{"\\Copia nocturna  →  copia.cmd /todo", "\"\\\\Gesden\\x1b[2Ksync\"  →  a b"}));
}

TEST(Detect, BackupFilesNewestFirst) {
  std::vector<DirEntry> entries;
  for (int i = 0; i < 11; i++)  // one each evening, the 1st to the 11th
    entries.push_back(file(format("GELITE_%02d.bak", i + 1), int64_t(i + 1) * 1048576, unixAt(i + 1, 21, 5)));
  std::vector<std::string> lines = backupFileLines("C:\\TMP", "/nowhere", entries);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "    2026-03-11 21:05   11.0 MB  C:\\TMP\\GELITE_11.bak\n");
  EXPECT_EQ(lines[7], "    2026-03-04 21:05    4.0 MB  C:\\TMP\\GELITE_04.bak\n");
  EXPECT_EQ(lines[8], "    ... y 3 más en C:\\TMP\n");

  int64_t t = unixAt(5, 0, 30);
  DirEntry folder;
  folder.name = "x.bak";
  folder.info.isDir = true;
  DirEntry unreadable;  // its details could not be read, and cannot be now
  unreadable.name = "perdido.bak";
  entries = {file("a.zip", 10, t),
             file("COPIA.BAK", 2621440, t + 60),
             file("b.7z", 123456789, t),
             file("notas.txt", 1, t + 600),
             file("gelite.bak.old", 1, t + 600),
             folder,
             unreadable,
             file("a.zip", 9, t)};
  EXPECT_EQ(backupFileLines("C:\\INFOMED\\BACKUP", "/nowhere", entries),
            (std::vector<std::string>{
                "    2026-03-05 00:31    2.5 MB  C:\\INFOMED\\BACKUP\\COPIA.BAK\n",
                // Equal times: the size text decides, then the path.
                "    2026-03-05 00:30  117.7 MB  C:\\INFOMED\\BACKUP\\b.7z\n",
                "    2026-03-05 00:30    0.0 MB  C:\\INFOMED\\BACKUP\\a.zip\n",
                "    2026-03-05 00:30    0.0 MB  C:\\INFOMED\\BACKUP\\a.zip\n",
            }));
  EXPECT_TRUE(backupFileLines("C:\\TMP", "/nowhere", {folder, unreadable}).empty());
}

TEST(Detect, BackupFileDetailsAskedAgain) {
  TempDir dir;
  ASSERT_FALSE(writeFile(dir / "tarde.bak", "123"));
  DirEntry late;
  late.name = "tarde.bak";  // listed without details
  std::vector<std::string> lines = backupFileLines("C:\\TMP", dir.path, {late});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(endsWith(lines[0], "    0.0 MB  C:\\TMP\\tarde.bak\n")) << lines[0];
}

TEST(Detect, UsualFoldersOfEveryVersion) {
  std::vector<std::string> folders =
      usualBackupFolders({"D:\\Copias SQL\\", "c:\\program files\\microsoft sql server\\mssql15.infomed\\mssql\\backup",
                          "C:\\INFOMED\\BACKUP"});
  EXPECT_EQ(folders.front(), "C:\\INFOMED\\BACKUP");
  for (const char* id : {"MSSQL10", "MSSQL10_50", "MSSQL11", "MSSQL13", "MSSQL16"})
    EXPECT_NE(std::find(folders.begin(), folders.end(),
                        std::string("C:\\Program Files\\Microsoft SQL Server\\") + id + ".INFOMED\\MSSQL\\Backup"),
              folders.end())
        << id;
  // The registry's own folder, and nothing twice (folder names compare without regard to case).
  EXPECT_EQ(folders.back(), "D:\\Copias SQL");
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "C:\\INFOMED\\BACKUP"), 1);
  EXPECT_EQ(folders.size(), 5u + 16u + 1u);
}
