# Sourced by the cross builds: Debian's own source packages of the libraries the Linux build
# links, fetched through a private apt configuration (deb-src lines made from the machine's own
# apt sources), so the system's apt state is never touched.
#   source tools/debian-sources.sh
#   fetch_source libogg-dev      prints the unpacked tree; the .dsc and tarballs stay beside it
#   fetch_source_files libc6-dev prints the folder of the .dsc and tarballs, not unpacked
# What an earlier fetch left, or a source archive brought, in build-sources/ is used first.
# Everything lands in build-sources/ (or $GR_MUSIC_SOURCES), shared by every cross build.

sources_root=${GR_MUSIC_SOURCES:-$PWD/build-sources}
apt_dir=$sources_root/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
          -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
          -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=root")

# One deb-src line for every deb entry of the machine's own apt configuration, in the
# one-line format whichever format the entry was written in.
machine_deb_src_lines() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          opts = signed != "" ? "[signed-by=" signed "] " : ""
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            print "deb-src " opts u[i] " " s[j] " " components
        }
        types = uris = suites = components = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") components = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
}

# source_of BINARY: sets package and version, the source package an installed binary package
# was built from. Of the machine's own architecture: with another one added (arm64 for the
# Linux builds), dpkg-query would print one line for each.
source_of() {
  local binary=$1
  case $binary in *:*) ;; *) binary=$binary:$(dpkg --print-architecture) ;; esac
  package=$(dpkg-query -W -f='${source:Package}' "$binary")
  version=$(dpkg-query -W -f='${source:Version}' "$binary")
}

# The source package that a binary package installed here was built from, unpacked, of
# exactly the installed version. Prints the unpacked tree: $sources_root/src/PACKAGE-VERSION.
# The files apt fetched (.dsc, .orig and .debian tarballs) are kept unchanged in
# $sources_root/files/PACKAGE-VERSION/, for whoever needs the corresponding source.
fetch_source() {
  local package version dir files
  source_of "$1"
  dir=$sources_root/src/$package-${version#*:}
  files=$sources_root/files/$package-${version#*:}
  # A source archive brings the files without the stamp, and maybe the tree already unpacked
  # (and changed): those are used as they are, with no download.
  local dsc=$files/${package}_${version#*:}.dsc
  if [ ! -f "$files/fetched" ] && [ -f "$dsc" ]; then
    if [ ! -f "$dir/debian/rules" ]; then
      rm -rf "$dir" && mkdir -p "$sources_root/src"
      dpkg-source -x "$dsc" "$dir" >&2
    fi
    printf '%s\n' "$dir"
    return
  fi
  if [ ! -f "$dir/debian/rules" ] || [ ! -f "$files/fetched" ]; then
    apt_source "$package" "$version" "$files"
    rm -rf "$dir" && mkdir -p "$sources_root/src"
    dpkg-source --no-copy -x "$files/${package}_${version#*:}.dsc" "$dir" >&2
  fi
  printf '%s\n' "$dir"
}

# The source package of an installed binary package, its .dsc and tarballs only, into
# $sources_root/files/PACKAGE-VERSION/ (printed): glibc's, whose tree no build here needs.
fetch_source_files() {
  local package version files
  source_of "$1"
  files=$sources_root/files/$package-${version#*:}
  # Brought by a source archive (no stamp, the .dsc there), or fetched before.
  if [ ! -f "$files/${package}_${version#*:}.dsc" ]; then
    apt_source "$package" "$version" "$files"
  fi
  printf '%s\n' "$files"
}

# apt_source PACKAGE VERSION FILES_DIR: downloads the source package's files into FILES_DIR,
# with a stamp saying they were fetched.
apt_source() {
  local package=$1 version=$2 files=$3
  if [ ! -f "$apt_dir/updated" ]; then
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" \
      "$apt_dir/cache/archives/partial"
    machine_deb_src_lines >"$apt_dir/sources.list"
    if [ ! -s "$apt_dir/sources.list" ]; then
      echo "No deb entry in /etc/apt/sources.list or /etc/apt/sources.list.d" >&2
      return 1
    fi
    apt-get "${apt_opts[@]}" update -qq >&2
    touch "$apt_dir/updated"
  fi
  local get=$sources_root/get
  rm -rf "$get" "$files" && mkdir -p "$get" "$files"
  (cd "$get" && apt-get "${apt_opts[@]}" source --download-only -qq "$package=$version" >&2)
  find "$get" -mindepth 1 -maxdepth 1 -type f -exec mv -t "$files" {} +
  rm -rf "$get"
  touch "$files/fetched"
}

# The three libraries every cross build links: sets ogg_src, vorbis_src and lame_src.
fetch_library_sources() {
  ogg_src=$(fetch_source libogg-dev)
  vorbis_src=$(fetch_source libvorbis-dev)
  lame_src=$(fetch_source libmp3lame-dev)
  printf '   %s\n' "${ogg_src##*/}" "${vorbis_src##*/}" "${lame_src##*/}"
}
