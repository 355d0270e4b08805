# Sourced by the backup benchmarks: builds the Release programs they run in
# $ROOT/build/release (with ccache where there is one) and sets BUILD.
# Arguments: the default number of build jobs, then the targets.
build_release() {
  local jobs=$1
  shift
  BUILD=$ROOT/build/release
  echo "== building the Release build in $BUILD"
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOG_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
  cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}" --target "$@" >/dev/null
}
