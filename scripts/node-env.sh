# Sourced by the scripts (setup, build, run, test): puts first on PATH the Node.js that the page's
# tools accept (its package.json's engines). That is the machine's own when it is new enough,
# else the one set-up keeps in .cache/node. Everything the scripts start inherits that PATH.
# Sets tolven_node (the chosen node's path, empty when none suits), tolven_node_found (the
# version of the machine's own, empty when it has none) and tolven_node_needed (e.g. 20.19).
tolven_root=${tolven_root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
tolven_node_cache=$tolven_root/.cache/node

# The lowest version the page allows, from '"node": ">=X.Y"' in its engines.
tolven_node_needed() {
  local manifest
  [ -f "$tolven_root/page/package.json" ] || return 1
  manifest=$(<"$tolven_root/page/package.json")
  [[ $manifest =~ \"engines\"[^}]*\"node\"[[:space:]]*:[[:space:]]*\"\>=[[:space:]]*([0-9]+(\.[0-9]+)*)\" ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# The version a node program reports (18.20.4), or nothing when it does not run.
tolven_node_version() {
  local v
  v=$("$1" --version 2>/dev/null) || return 0
  [[ $v =~ ^v?([0-9]+\.[0-9]+\.[0-9]+) ]] && echo "${BASH_REMATCH[1]}"
  return 0
}

# Whether version $1 is at least $2 (both dotted numbers).
tolven_version_at_least() {
  local IFS=.
  local -a have=($1) need=($2)
  local i
  for i in 0 1 2; do
    ((${have[i]:-0} > ${need[i]:-0})) && return 0
    ((${have[i]:-0} < ${need[i]:-0})) && return 1
  done
  return 0
}

tolven_choose_node() {
  local own cached
  tolven_node=""
  tolven_node_found=""
  tolven_node_reason=""
  tolven_node_needed=$(tolven_node_needed) || {
    tolven_node_reason="page/package.json names no Node.js version as \"engines\": { \"node\": \">=X.Y\" }"
    return 0
  }
  case ":$PATH:" in *":$tolven_node_cache/bin:"*) PATH=${PATH//"$tolven_node_cache/bin:"/} ;; esac
  if own=$(command -v node); then
    tolven_node_found=$(tolven_node_version "$own")
    if [ -n "$tolven_node_found" ] && tolven_version_at_least "$tolven_node_found" "$tolven_node_needed"; then
      tolven_node=$own
      tolven_node_reason="Node.js $tolven_node_found ($own): the machine's own, new enough for the page (>=$tolven_node_needed)"
      return 0
    fi
  fi
  cached=$(tolven_node_version "$tolven_node_cache/bin/node")
  if [ -n "$cached" ] && tolven_version_at_least "$cached" "$tolven_node_needed"; then
    tolven_node=$tolven_node_cache/bin/node
    PATH=$tolven_node_cache/bin:$PATH
    tolven_node_reason="Node.js $cached (.cache/node): the machine's own is ${tolven_node_found:-missing}${tolven_node_found:+, older than the page needs (>=$tolven_node_needed)}"
  fi
  return 0
}

tolven_choose_node
export PATH
