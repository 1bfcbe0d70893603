#!/usr/bin/env bash
# Set-up's decisions, with stand-ins first on PATH: which Debian packages it asks apt-get for when
# dpkg knows only some, and which Node.js it takes when the machine's is too old or new enough.
# Set-up runs in a scratch copy of its scripts, so this tree's own set-up state stays as it is.
#   setup_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() { # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# A Node.js the page accepts, for the cache of the scratch trees: this tree's choice.
good_node=$(tolven_root=$src && source "$src/scripts/node-env.sh" && echo "$tolven_node")
[ -n "$good_node" ] || { echo "this tree has no Node.js the page accepts: run scripts/setup.sh first"; exit 1; }

# scratch_tree NAME [cached]: set-up's scripts and the page's manifest; "cached" puts a suitable
# Node.js in its .cache/node, as an earlier set-up would have.
scratch_tree() {
  local tree=$work/$1
  mkdir -p "$tree/scripts" "$tree/page"
  cp "$src/scripts/setup.sh" "$src/scripts/node-env.sh" "$tree/scripts/"
  cp "$src/page/package.json" "$tree/page/"
  if [ "${2:-}" = cached ]; then
    mkdir -p "$tree/.cache/node/bin"
    ln -s "$good_node" "$tree/.cache/node/bin/node"
  fi
  echo "$tree"
}

# --- stand-ins -----------------------------------------------------------------------------------
stubs=$work/stubs
mkdir -p "$stubs"
log=$work/log
# dpkg-query -W -f=FORMAT NAME...: knows the packages in $work/known (one a line, "*" for all);
# for the others it says what the real one says and exits 1.
cat >"$stubs/dpkg-query" <<EOF
#!/usr/bin/env bash
format='\${Package}\t\${Status}\n'
names=()
for a in "\$@"; do
  case \$a in -W | --show) ;; -f=* | --showformat=*) format=\${a#*=} ;; *) names+=("\$a") ;; esac
done
echo "dpkg-query \${names[*]}" >>'$log'
status=0
for n in "\${names[@]}"; do
  if grep -qx -e "\$n" -e '*' '$work/known'; then
    line=\${format//'\${Package}'/\$n}
    printf '%b' "\${line//'\${Status}'/install ok installed}"
  else
    echo "dpkg-query: no packages found matching \$n" >&2
    status=1
  fi
done
exit \$status
EOF
printf '#!/bin/sh\necho "apt-get $*" >>%q\n' "$log" >"$stubs/apt-get"
chmod +x "$stubs"/*

# node_stand_in DIR VERSION: a node that only tells its version; any other use is logged.
node_stand_in() {
  mkdir -p "$1"
  printf '#!/bin/sh\n[ "$1" = --version ] && { echo v%s; exit 0; }\necho "stand-in node $*" >>%q\nexit 1\n' "$2" "$log" >"$1/node"
  chmod +x "$1/node"
}

logged() { grep -c "^$1" "$log" || true; }
words_after() { sed -n "s/^$1 //p" "$log" | tr ' ' '\n' | { grep -v '^-' || true; } | sort; }

# --- Debian packages: exactly the missing ones, then on; nothing once all are there -------------
tree=$(scratch_tree packages cached)
printf '%s\n' git ca-certificates openssl cmake >"$work/known"
: >"$log"
out=$(PATH=$stubs:$PATH bash "$tree/scripts/setup.sh" 2>&1) && status=0 || status=$?
echo "$out"
check "set-up ends well when dpkg knows only some packages" [ "$status" -eq 0 ]
check "one apt-get update, then one apt-get install" \
  [ "$(sed -n 's/^apt-get \([a-z]*\).*/\1/p' "$log" | tr '\n' ' ')" = "update install " ]
# npm is on PATH here, so Debian's nodejs and npm are not needed.
asked=$(words_after dpkg-query | grep -vx -e nodejs -e npm | grep -vxF -f "$work/known" || true)
requested=$(words_after 'apt-get install')
check "it asks apt-get for exactly the packages dpkg does not know" [ "$asked" = "$requested" ]
check "among them the web view's headers" grep -qx libwebkit2gtk-4.1-dev <<<"$requested"
check "it says what it installs" grep -q "^setup: installing .*libwebkit2gtk-4.1-dev" <<<"$out"
check "it goes on to Node.js" grep -q "^setup: uses Node.js" <<<"$out"

echo '*' >"$work/known"
rm -f "$tree/.cache/setup-done"
: >"$log"
PATH=$stubs:$PATH bash "$tree/scripts/setup.sh" >/dev/null 2>&1 && status=0 || status=$?
check "a second run with every package there ends well" [ "$status" -eq 0 ]
check "it asks dpkg again" [ "$(logged dpkg-query)" -eq 1 ]
check "and asks apt-get for nothing" [ "$(logged apt-get)" -eq 0 ]

# --- Node.js ---------------------------------------------------------------------------------------
# Too old (18.20.4 first on PATH), a suitable one kept from earlier: set-up takes that one, and
# the page's tests run with it.
tree=$(scratch_tree old-node cached)
node_stand_in "$work/node18" 18.20.4
: >"$log"
out=$(PATH=$work/node18:$PATH bash "$tree/scripts/setup.sh" node 2>&1) && status=0 || status=$?
echo "$out"
check "with Node.js 18.20.4 first on PATH, set-up ends well" [ "$status" -eq 0 ]
check "it says it uses the one in .cache/node, and why" \
  grep -qx "setup: uses Node.js [0-9.]* (.cache/node): the machine's own is 18.20.4, older than the page needs (>=20.19)" <<<"$out"
page_run=$(PATH=$work/node18:$PATH && tolven_root=$tree && source "$tree/scripts/node-env.sh" &&
  cd "$src/page" && npx vitest run account/client.test.js 2>&1) && status=0 || status=$?
check "the page's tests pass with it" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || echo "$page_run" | tail -n 30
check "and the Node.js 18 stand-in ran nothing" [ "$(logged 'stand-in node')" -eq 0 ]

# New enough (20.19.0) first on PATH: kept, even with another one in the cache.
node_stand_in "$work/node20" 20.19.0
out=$(PATH=$work/node20:$PATH bash "$tree/scripts/setup.sh" node 2>&1) && status=0 || status=$?
echo "$out"
check "with Node.js 20.19.0 first on PATH, set-up keeps it" \
  grep -qx "setup: uses Node.js 20.19.0 ($work/node20/node): the machine's own, new enough for the page (>=20.19)" <<<"$out"
chosen=$(PATH=$work/node20:$PATH && tolven_root=$tree && source "$tree/scripts/node-env.sh" && command -v node)
check "and the scripts run with it" [ "$chosen" = "$work/node20/node" ]

# Too old and none kept: set-up fetches Node.js 22 with npm into .cache/node.
tree=$(scratch_tree fetch)
mkdir -p "$work/npm-fetches"
cat >"$work/npm-fetches/npm" <<EOF
#!/usr/bin/env bash
echo "npm \$*" >>'$log'
prefix=\$(sed -n 's/.*--prefix \([^ ]*\).*/\1/p' <<<"\$*")
mkdir -p "\$prefix/bin"
printf '#!/bin/sh\necho v22.9.0\n' >"\$prefix/bin/node"
chmod +x "\$prefix/bin/node"
EOF
chmod +x "$work/npm-fetches/npm"
: >"$log"
out=$(PATH=$work/node18:$work/npm-fetches:$PATH bash "$tree/scripts/setup.sh" node 2>&1) && status=0 || status=$?
echo "$out"
check "with Node.js 18.20.4 and nothing kept, set-up fetches one and ends well" [ "$status" -eq 0 ]
check "it asks npm for Node.js 22 into .cache/node" grep -q "^npm install --global --prefix $tree/.cache/node.part .*node-linux-[a-z0-9]*@22$" "$log"
check "it says so, and that it uses that one" \
  grep -qx "setup: uses Node.js 22.9.0 (.cache/node): the machine's own is 18.20.4, older than the page needs (>=20.19)" <<<"$out"

# Too old and none to be had: a message naming what was found, what is needed, what to install.
tree=$(scratch_tree none)
mkdir -p "$work/npm-fails"
printf '#!/bin/sh\necho "npm error 404 Not Found" >&2\nexit 1\n' >"$work/npm-fails/npm"
chmod +x "$work/npm-fails/npm"
out=$(PATH=$work/node18:$work/npm-fails:$PATH bash "$tree/scripts/setup.sh" node 2>&1 </dev/null) && status=0 || status=$?
echo "$out"
check "when no Node.js can be had, set-up stops" [ "$status" -ne 0 ]
check "naming the version found, the one needed and what to install" \
  grep -q "This machine has Node.js 18.20.4, the page needs Node.js >=20.19, .*install Node.js 22 or newer" <<<"$out"
check "and nothing is left half-fetched" test ! -e "$tree/.cache/node" -a ! -e "$tree/.cache/node.part"

echo "$failures failed"
[ "$failures" -eq 0 ]
