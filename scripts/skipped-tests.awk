# Reads the JUnit file that `ctest --output-junit` writes and prints each skipped test with its
# reason: GoogleTest's message after "Skipped", a script's "SKIP: " line, or else CTest's own.
function unescape(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "'", text); gsub(/&#10;/, " ", text); gsub(/&amp;/, "\\&", text)
  return text
}
function attribute(line, key,    rest) {
  rest = line
  if (!sub(".*[ \t]" key "=\"", "", rest)) return ""
  sub(/".*/, "", rest)
  return unescape(rest)
}
function report() {
  if (name == "") return
  if (reason == "") reason = fallback
  sub(/ +$/, "", reason)
  if (count == 0) print "skipped, and why:"
  printf "  %s: %s\n", name, reason
  count++
  name = ""
}
/<testcase / {
  report()
  if ($0 ~ /status="notrun"/ || $0 ~ /status="disabled"/) {
    name = attribute($0, "name"); reason = ""; fallback = "no reason given"; in_message = 0
  }
  next
}
name != "" && /<skipped / { fallback = attribute($0, "message"); next }
name != "" && /<\/testcase>/ { report(); next }
name != "" {
  line = unescape($0)
  sub(/^[ \t]*<system-out>/, "", line)
  if (in_message) {
    if (line ~ /^\[  SKIPPED \]/) { in_message = 0; next }
    reason = reason (reason == "" ? "" : " ") line
    next
  }
  if (line ~ /: Skipped$/) { in_message = 1; next }
  if (line ~ /^SKIP: /) { sub(/^SKIP: /, "", line); reason = reason (reason == "" ? "" : "; ") line }
}
END {
  report()
  if (count > 0) printf "%d test%s skipped\n", count, count == 1 ? "" : "s"
}
