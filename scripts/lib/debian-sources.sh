# Fetches Debian source packages without touching the machine's apt configuration; sourced by
# the cross-build scripts (scripts/build-windows.sh, scripts/build-zig.sh), which set `deps` to
# their dependency folder first.
#
# apt fetches the sources through a private source list and state folder given with its -o
# options: the deb-src lines are derived from the machine's apt sources, and the machine's own apt
# configuration and lists stay as they are. A package is fetched once into $deps/src/<name>.

apt_dir=$deps/apt
apt_options=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
# As root, apt downloads as its own user, which may not enter this folder; the download then
# runs as root anyway, and this says so without a warning.
if [[ $(id -u) -eq 0 ]]; then apt_options+=(-o "APT::Sandbox::User=root"); fi

write_source_list() {
  rm -rf "$apt_dir/sources.list.d"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" \
    "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local file
  # One-line sources: "deb [options] uri suite components" becomes "deb-src ...".
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" >>"$apt_dir/sources.list"
  done
  # deb822 sources: every stanza's Types become deb-src; "Enabled: no" keeps a stanza off.
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    sed -E 's/^Types:.*$/Types: deb-src/I' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
  done
}

fetch_source() {  # source package name, wanted version (may be empty) -> prints the folder
  local name=$1 version=$2 dir=$deps/src/$1
  if [[ ! -f "$dir/.fetched" ]]; then
    rm -rf "$dir" && mkdir -p "$dir"
    if [[ ! -f "$apt_dir/.updated" ]]; then
      write_source_list
      # A source without a deb-src index fails its part of the update; the others still count.
      apt-get "${apt_options[@]}" update -qq >&2 || echo "apt-get update reported failures" >&2
      touch "$apt_dir/.updated"
    fi
    (cd "$dir" &&
      { { [[ -n "$version" ]] && apt-get "${apt_options[@]}" source -qq "$name=$version" >&2; } ||
        apt-get "${apt_options[@]}" source -qq "$name" >&2; })
    touch "$dir/.fetched"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1
}

source_version() {  # installed -dev package -> the version of the source package it came from
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}
