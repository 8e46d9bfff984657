# find_python VERSION: prints the path of a working pythonVERSION, from PATH or
# from a pyenv installation (pyenv root, else ~/.pyenv); fails if there is
# none. Sourced by the scripts that build for several Python versions.
find_python() {
  local version=$1 candidate root
  if candidate=$(command -v "python$version" 2>/dev/null) && "$candidate" -c 'import sys' 2>/dev/null; then
    echo "$candidate"
    return 0
  fi
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in $(ls -d "$root"/versions/"$version".*/bin/python3 2>/dev/null | sort -V -r); do
    echo "$candidate"
    return 0
  done
  return 1
}
