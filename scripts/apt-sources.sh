# Sourced by the scripts that make roots or add sources: the Debian mirror comes from this
# machine's own apt sources, read where apt reads them, so that no mirror is written into the
# project and each machine uses the one it is set up with.

# The machine's release name (bookworm on Debian 12).
apt_codename() {
  (. /etc/os-release && printf '%s\n' "${VERSION_CODENAME:-}")
}

# The source files apt reads, as apt-config names them.
apt_source_files() {
  local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d 2>/dev/null)"
  [ -f "$list" ] && printf '%s\n' "$list"
  find "$parts" -maxdepth 1 -type f \( -name '*.list' -o -name '*.sources' \) 2>/dev/null | sort
}

# "uri suite" for every enabled binary (deb) entry, one-line and deb822 files alike, in apt's order.
apt_deb_entries() {
  local file
  while IFS= read -r file; do
    case "$file" in
      *.sources) awk '
        function flush(  n, t, u, s, i, j, isdeb) {
          n = split(types, t, /[ \t]+/)
          for (i = 1; i <= n; i++) if (t[i] == "deb") isdeb = 1
          if (isdeb && tolower(enabled) != "no" && split(uris, u, /[ \t]+/) > 0) {
            n = split(suites, s, /[ \t]+/)
            for (j = 1; j <= n; j++) if (s[j] != "") print u[1], s[j]
          }
          types = uris = suites = field = ""; enabled = "yes"
        }
        BEGIN { enabled = "yes" }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field == "uris") uris = uris " " $0; else if (field == "suites") suites = suites " " $0; next }
        {
          field = tolower(substr($0, 1, index($0, ":") - 1))
          value = substr($0, index($0, ":") + 1)
          sub(/^[ \t]+/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suites = value
          else if (field == "enabled") enabled = value
        }
        END { flush() }' "$file" ;;
      *) awk '
        { sub(/#.*/, "") }
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if (i + 1 <= NF) print $i, $(i + 1)
        }' "$file" ;;
    esac
  done < <(apt_source_files)
}

# apt_mirror <suite>: the address of the first source that serves <suite>, without a final slash;
# fails with a message naming what was read when none does.
apt_mirror() {
  local uri
  uri=$(apt_deb_entries | awk -v suite="$1" '$2 == suite { print $1; exit }')
  if [ -z "$uri" ]; then
    printf 'no apt source of this machine serves %s (read: %s)\n' "$1" \
      "$(apt_source_files | tr '\n' ' ')" >&2
    return 1
  fi
  printf '%s\n' "${uri%/}"
}

# apt_write_sources <file> <type> <suite> [suite...]: a deb822 file of <type> (deb, deb-src)
# entries for each suite, each from the machine's own source of it. The first suite is required;
# the others are written where the machine has a source for them, as a Debian installation has.
apt_write_sources() {
  local file=$1 type=$2 suite uri first=1
  shift 2
  : >"$file"
  for suite in "$@"; do
    if ! uri=$(apt_mirror "$suite" 2>/dev/null); then
      [ "$first" = 1 ] && { apt_mirror "$suite" >/dev/null; return 1; }
      printf 'apt-sources: no source of this machine serves %s; it is left out\n' "$suite" >&2
      continue
    fi
    first=0
    cat >>"$file" <<EOF
Types: $type
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

EOF
  done
}
