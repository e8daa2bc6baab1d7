# Sourced by the scripts that make Debian chroots (scripts/ci-trixie, scripts/build-portable).
#
# The Debian mirror this machine's apt uses: the first source of binary packages whose suites name
# this machine's release (any plain release name if that is unknown) and whose components include
# main, so that security, updates and third-party sources are passed over. deb822 files first
# (Types/URIs/Suites/Components, Enabled: no skipped), then one-line `deb [options] URI SUITE
# COMPONENT...` entries.
apt_mirror() {
  local codename="" f
  codename="$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")" || codename=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v RS= -v codename="$codename" '
      function has(list, word,   n, i, w) {
        n = split(list, w, /[ \t\n]+/)
        for (i = 1; i <= n; i++) if (w[i] == word) return 1
        return 0
      }
      function release_suite(list,   n, i, w) {
        n = split(list, w, /[ \t\n]+/)
        for (i = 1; i <= n; i++)
          if (w[i] != "" && (codename != "" ? w[i] == codename : w[i] !~ /[-\/]/)) return 1
        return 0
      }
      {
        delete f; key = ""
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^[ \t]*#/) continue
          if (line ~ /^[ \t]/ && key != "") { f[key] = f[key] " " line; continue }
          if (match(line, /^[A-Za-z0-9-]+:/)) {
            key = tolower(substr(line, 1, RLENGTH - 1))
            f[key] = substr(line, RLENGTH + 1)
          }
        }
        if (tolower(f["enabled"]) ~ /no/ || !has(f["types"], "deb") || !has(f["components"], "main")) next
        if (!release_suite(f["suites"])) next
        m = split(f["uris"], uris, /[ \t]+/)
        for (i = 1; i <= m; i++) if (uris[i] ~ /^(https?|file):/) { print uris[i]; exit }
      }' "$f" | head -1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v codename="$codename" '
      $1 == "deb" && $2 ~ /^(https?|file):/ {
        suite_ok = codename != "" ? $3 == codename : $3 !~ /[-\/]/
        main = 0
        for (i = 4; i <= NF; i++) if ($i == "main") main = 1
        if (suite_ok && main) { print $2; exit }
      }' | head -1 | grep . && return 0
  done
  return 1
}
