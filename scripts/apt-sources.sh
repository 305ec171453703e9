# Reads apt's source entries, sourced by build-windows.sh and its test:
#   apt_uri ETC TYPE SUITE    the first URI of an enabled TYPE entry (deb or deb-src) for SUITE
# ETC is apt's configuration folder (/etc/apt). Both formats count, as apt reads them: deb822
# stanzas in sources.list.d/*.sources, one-line entries in sources.list and sources.list.d/*.list.
# Missing files are no error: a Debian 12 image may have only debian.sources, an older one only
# sources.list, and either may or may not carry deb-src entries.

apt_source_files() {  # ETC KIND: the existing files of KIND (sources or list), one a line
  local etc=$1 kind=$2 f
  if [ "$kind" = list ] && [ -f "$etc/sources.list" ]; then echo "$etc/sources.list"; fi
  for f in "$etc/sources.list.d"/*."$kind"; do
    if [ -f "$f" ]; then echo "$f"; fi
  done
}

apt_uri() {
  local etc=$1 type=$2 suite=$3
  local -a deb822 oneline
  mapfile -t deb822 < <(apt_source_files "$etc" sources)
  mapfile -t oneline < <(apt_source_files "$etc" list)
  {
    if [ ${#deb822[@]} -gt 0 ]; then
      # Field names are case-insensitive; a stanza ends at a blank line or at the file's end;
      # "Enabled: no" switches a stanza off.
      awk -v want="$type" -v suite="$suite" '
        function flush(  i, j, nt, ns, t, s, u) {
          if (enabled && uris != "") {
            nt = split(types, t, " "); ns = split(suites, s, " "); split(uris, u, " ")
            for (i = 1; i <= nt; i++) if (t[i] == want)
              for (j = 1; j <= ns; j++) if (s[j] == suite) print u[1]
          }
          types = ""; uris = ""; suites = ""; enabled = 1; field = ""
        }
        BEGIN { enabled = 1 }
        FNR == 1 { flush() }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { value = $0; sub(/^[ \t]+/, "", value)
                   if (field == "types") types = types " " value
                   else if (field == "uris") uris = uris " " value
                   else if (field == "suites") suites = suites " " value
                   next }
        {
          field = tolower($0); sub(/:.*/, "", field)
          value = $0; sub(/^[^:]*:[ \t]*/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suites = value
          else if (field == "enabled") enabled = (tolower(value) !~ /^(no|false|0)/)
        }
        END { flush() }' "${deb822[@]}"
    fi
    if [ ${#oneline[@]} -gt 0 ]; then
      # "deb [options] uri suite component...", the options being optional.
      awk -v want="$type" -v suite="$suite" '
        /^[ \t]*#/ { next }
        {
          line = $0; sub(/\[[^]]*\]/, "", line)
          n = split(line, f, " ")
          if (n >= 3 && f[1] == want && f[3] == suite) print f[2]
        }' "${oneline[@]}"
    fi
  } | sed -n 1p  # reads to the end, so no writer meets a closed pipe
}
