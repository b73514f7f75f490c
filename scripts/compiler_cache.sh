# Sourced by the build scripts: CMake options that build through Debian's
# ccache when it is installed (none when it is not), in every build folder.
#
# The cache keys each compile by the compiler, its options and the sources
# it reads, so a hit gives the object that compile would have made. Paths
# inside the checkout are hashed relative to the build folder, so a clone in
# another folder shares the cache for whatever does not name its own folder.
# The precompiled headers need pch_defines and time_macros: no source of
# ours defines a macro ahead of them (CMake includes them first) or uses
# __DATE__ or __TIME__.
qz_cache_options=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
    qz_cache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
    sloppiness=$(ccache --get-config sloppiness 2>/dev/null || true)
    export CCACHE_SLOPPINESS=${sloppiness:+$sloppiness,}pch_defines,time_macros
    unset sloppiness
fi
