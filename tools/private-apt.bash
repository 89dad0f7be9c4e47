# Sourced by the tools that fetch packages apart from the machine's own: apt
# on a private sources list, state and cache under a folder of the build's,
# so that the machine's apt set-up is only read, never changed.
#   private_apt DIR TYPE [ARCH]
#       sets apt_private, the options for apt-get, to the machine's own
#       package sources as TYPE (deb or deb-src) sources, for ARCH when given
#       (no architecture is added to dpkg: the packages are only fetched)
private_apt() {
  local dir=$1 type=$2 arch=${3:-} list
  mkdir -p "$dir/lists/partial" "$dir/sources.list.d" "$dir/cache/archives/partial"
  : >"$dir/sources.list"
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -e "$list" ] || continue
    sed -E "s/^Types:.*/Types: $type/" "$list" >"$dir/sources.list.d/$(basename "$list")"
  done
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$list" ] || continue
    grep -E '^deb ' "$list" | sed -E "s/^deb /$type /" >>"$dir/sources.list" || true
  done
  apt_private=(-o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/sources.list.d"
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root)
  [ -z "$arch" ] || apt_private+=(-o APT::Architecture="$arch" -o APT::Architectures::="$arch")
}
