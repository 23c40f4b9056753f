#!/bin/sh
# Lists the files over 400 lines and the functions over 60 (or $LIMIT) under the given folders
# (default: run); exits 1 when it lists any.
# A function is counted from the line that opens its body to the brace that closes it, for code
# in this project's clang-format style (bodies opened at the end of a line, namespaces not
# indented, a function's closing brace at the indentation of its start).
set -eu
folders=${*:-run}
found=$(for file in $(find $folders -name '*.cpp' -o -name '*.h' | sort); do
  lines=$(wc -l < "$file")
  if [ "$lines" -gt 400 ]; then echo "$file: $lines lines"; fi
  awk -v file="$file" -v limit="${LIMIT:-60}" '
    function depth_change(text,   opened, closed) {
      gsub(/"([^"\\]|\\.)*"/, "", text); gsub(/'\''([^'\''\\]|\\.)*'\''/, "", text)
      sub(/\/\/.*/, "", text)
      opened = gsub(/\{/, "{", text); closed = gsub(/\}/, "}", text)
      return opened - closed
    }
    {
      line = $0
      if (!inside && line ~ /^ *namespace[^;]*\{ *$/) { next }
      if (!inside && line ~ /^ *\} *\/\/ *namespace/) { next }
      if (!inside) {
        if (line ~ /^ *(struct|class|enum|union)[ {]/ && line !~ /\(/) { type_depth += depth_change(line); next }
        signature = signature " " line
        if (line ~ /\{ *$/ && signature ~ /\)[^;]*\{ *$/ && signature !~ /=[^=]*\{ *$/) {
          inside = 1; start = NR; depth = depth_change(line); name = signature
          sub(/\(.*/, "", name); sub(/.*[ *&]/, "", name)
          if (depth <= 0) { inside = 0 }
          signature = ""
          next
        }
        if (line ~ /[;}] *$/ || line ~ /^ *$/ || line ~ /^ *\/\//) signature = ""
        next
      }
      depth += depth_change(line)
      if (depth <= 0) {
        inside = 0
        if (NR - start - 1 > limit) printf "%s:%d: %s: %d lines\n", file, start, name, NR - start - 1
      }
    }' "$file"
done)
[ -z "$found" ] && exit 0
echo "$found"
exit 1
