# Sourced by the scripts that cross-build a library for the Windows program:
# Debian's source package of the machine's own release, fetched with
# apt-get source through a deb-src list made from the machine's apt sources
# (one-line lists and deb822 .sources files alike), in a state folder under
# the caller's $work, so that the system's apt is left as it is.
#
#   debian_source_version PACKAGE    prints the source's version, or nothing
#                                    when the machine's sources do not reach it
#   debian_source_fetch PACKAGE      unpacks the source into $work
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts"
: >"$work/apt/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$list" >>"$work/apt/sources.list"
done
for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] && sed 's/^Types:.*/Types: deb-src/' "$sources" >"$work/apt/parts/$(basename "$sources")"
done
apt_options="-o Dir::Etc::SourceList=$work/apt/sources.list -o Dir::Etc::SourceParts=$work/apt/parts
 -o Dir::State::Lists=$work/apt/lists -o Dir::Cache=$work/apt/cache -o APT::Sandbox::User=root
 -o Debug::NoLocking=1"
# shellcheck disable=SC2086
apt-get $apt_options update -qq >/dev/null 2>&1 || true

debian_source_version() {
    # shellcheck disable=SC2086
    (cd "$work" && apt-get $apt_options source --print-uris -qq "$1" 2>/dev/null) |
        sed -n "s/.*$1_\([^']*\)\.dsc'.*/\1/p" | sed 's/%2[bB]/+/g' | head -1
}

debian_source_fetch() {
    # shellcheck disable=SC2086
    (cd "$work" && apt-get $apt_options source -qq "$1" >/dev/null 2>&1)
}
