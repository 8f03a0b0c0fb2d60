#!/bin/sh
# Stand-in for a Windows command-line tool on Linux. The small scripts beside
# it (schtasks, icacls, tasklist, rundll32, and runas, the stand-in for the
# elevation prompt) run it as: fake_tool.sh TOOL ARGS...
#
# Environment (TOOL is the tool's name in upper case; VERB its first argument
# without the leading slash, in upper case; other characters become "_"):
#   FAKE_TOOLS_DIR               folder for the records (created when missing);
#                                nothing is recorded and no state kept when unset
#   FAKE_<TOOL>_OUTPUT_<VERB>, FAKE_<TOOL>_OUTPUT
#                                text for standard output (the first one set wins)
#   FAKE_<TOOL>_STDERR_<VERB>, FAKE_<TOOL>_STDERR
#                                text for standard error, written after it
#   FAKE_<TOOL>_EXIT_<VERB>, FAKE_<TOOL>_EXIT
#                                exit status; when neither is set, the tool's own
#                                answer below, else 0
# Records in FAKE_TOOLS_DIR:
#   <tool>.calls                 one line per call: every argument followed by a
#                                tab (an empty argument still shows)
#
# schtasks also keeps tasks as files FAKE_TOOLS_DIR/tasks/<name>:
#   /Create ... /XML FILE ...    copies FILE to FAKE_TOOLS_DIR/schtasks.xml (always)
#                                and, when the call succeeds, to tasks/<name of /TN>
#   /Query /TN NAME, /Run /TN NAME
#                                without the task: exit 1 and a Windows-like error
#   /Delete /TN NAME ...         removes the task; without it: exit 1 and the error
#   /Query without /TN           exit 0 (script the CSV listing with FAKE_SCHTASKS_OUTPUT_QUERY)
set -u
tool=$1
shift
upper() { printf '%s' "$1" | tr 'a-z' 'A-Z' | tr -c 'A-Z0-9' '_'; }
TOOL=$(upper "$tool")
VERB=$(upper "$(printf '%s' "${1:-}" | sed 's,^/,,')")

# pick NAME...: writes the value of the first variable that is set; fails when none is.
pick() {
  for name in "$@"; do
    if eval "[ -n \"\${$name+set}\" ]"; then
      eval "printf '%s' \"\$$name\""
      return 0
    fi
  done
  return 1
}

dir=${FAKE_TOOLS_DIR:-}
if [ -n "$dir" ]; then
  mkdir -p "$dir/tasks"
  for a in "$@"; do printf '%s\t' "$a"; done >> "$dir/$tool.calls"
  printf '\n' >> "$dir/$tool.calls"
fi

# The tool's own answer.
code=0
message=
if [ "$tool" = schtasks ]; then
  name= xml= prev=
  for a in "$@"; do
    case "$prev" in
      [/-][Tt][Nn]) name=$a ;;
      [/-][Xx][Mm][Ll]) xml=$a ;;
    esac
    prev=$a
  done
  if [ -n "$xml" ] && [ -n "$dir" ]; then cp "$xml" "$dir/schtasks.xml"; fi
  missing="ERROR: El sistema no puede encontrar el archivo especificado."
  case "$VERB" in
    QUERY|RUN|DELETE)
      if [ -n "$name" ] && [ -n "$dir" ] && [ ! -f "$dir/tasks/$name" ]; then
        code=1
        message=$missing
      fi ;;
  esac
fi

if out=$(pick "FAKE_${TOOL}_OUTPUT_${VERB}" "FAKE_${TOOL}_OUTPUT"); then
  printf '%s' "$out"
elif [ -n "$message" ]; then
  printf '%s\n' "$message"
fi
if err=$(pick "FAKE_${TOOL}_STDERR_${VERB}" "FAKE_${TOOL}_STDERR"); then
  printf '%s' "$err" >&2
fi
if scripted=$(pick "FAKE_${TOOL}_EXIT_${VERB}" "FAKE_${TOOL}_EXIT"); then
  code=$scripted
fi

# Effects of a successful call.
if [ "$tool" = schtasks ] && [ "$code" = 0 ] && [ -n "$dir" ] && [ -n "$name" ]; then
  case "$VERB" in
    CREATE) [ -n "$xml" ] && cp "$xml" "$dir/tasks/$name" ;;
    DELETE) rm -f "$dir/tasks/$name" ;;
  esac
fi
exit "$code"
