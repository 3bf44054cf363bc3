# Installs one agent from the npm registry into a cache folder outside the source tree, each
# version in its own folder, and prints the path of its program. Quiet on success; an installed
# copy of the same version is reused. npm checks each tarball against the registry's integrity
# hash. With --print-version it only prints the version it would install.
#
# Sourced by the install-<agent>.sh scripts, which set:
#   name      short name for messages and folders ("codex")
#   package   npm package ("@openai/codex")
#   pinned    the exact version the tests run by default
#   variable  the environment variable that names another exact version (scripts/test-agents.sh)
#   program   the program's name in node_modules/.bin
# and define `reports_version <path>`, true when that program reports $version.
set -euo pipefail

version="${!variable:-$pinned}"
# The version names a folder and an npm spec: an exact release only.
if [ ${#version} -gt 64 ] || ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]+)?$ ]]; then
  echo "install-$name: $variable must be an exact version such as $pinned, not '$version'" >&2
  exit 2
fi
if [ "${1:-}" = "--print-version" ]; then
  echo "$version"
  exit 0
fi

cache="${ZEMBROL_AGENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zembrol-agents}"
prefix="$cache/$name-$version"
executable="$prefix/node_modules/.bin/$program"

installed() {
  [ -x "$executable" ] && reports_version "$executable"
}

if ! installed; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-$name: npm not found; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
  mkdir -p "$cache"
  # Test processes run in parallel: one installs, the others wait and reuse its copy.
  exec 9>"$cache/.$name-$version.lock"
  flock 9
  if ! installed; then
    staging="$(mktemp -d "$cache/.$name-$version.XXXXXX")"
    trap 'rm -rf "$staging" "$staging.log"' EXIT
    echo '{"private": true}' >"$staging/package.json"
    if ! npm install --prefix "$staging" --save-exact --no-audit --no-fund \
        --no-update-notifier --loglevel=error "$package@$version" \
        >"$staging.log" 2>&1; then
      echo "install-$name: npm install $package@$version failed:" >&2
      cat "$staging.log" >&2
      exit 1
    fi
    # A half-finished copy left by an interrupted run is replaced whole.
    rm -rf "$prefix"
    mv "$staging" "$prefix"
    if ! installed; then
      echo "install-$name: $executable does not report version $version" >&2
      cat "$staging.log" >&2
      exit 1
    fi
  fi
fi

echo "$executable"
