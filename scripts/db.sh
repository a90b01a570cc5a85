#!/usr/bin/env bash
# Throwaway PostgreSQL and MariaDB servers for the database-backed tests.
#
#   scripts/db.sh start   start both (no-op when this checkout's pair is healthy)
#   scripts/db.sh stop    stop both and delete their data (no-op when stopped)
#   scripts/db.sh env     print the `export` lines for the running pair
#
# Both servers live in fresh temp dirs, listen on 127.0.0.1 only, on ports
# picked at run time, and read no system option files, so they never meet a
# system instance on the default ports or sockets. The connection settings go
# to $PALIMBRA_DB_STATE_DIR/db.env (default build-test/db/db.env).
#
# Environment knobs: PALIMBRA_DB_STATE_DIR, PALIMBRA_DB_TIMEOUT (seconds to
# wait for each server, default 60), PALIMBRA_DB_TMPDIR (default /tmp; must be
# traversable by the postgres and mysql users when run as root).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE_DIR=${PALIMBRA_DB_STATE_DIR:-$ROOT/build-test/db}
ENV_FILE=$STATE_DIR/db.env
STATE_FILE=$STATE_DIR/db.state
TIMEOUT=${PALIMBRA_DB_TIMEOUT:-60}
TMP_BASE=${PALIMBRA_DB_TMPDIR:-/tmp}
DB_NAME=palimbra_test
MY_APP_USER=palimbra

log() { echo "db: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# Internal state, persisted in $STATE_FILE so that `stop` can find everything.
PG_DIR="" PG_BIN="" PG_USER="" PG_PORT=""
MY_DIR="" MY_PID="" MY_PORT="" MY_PASS=""

save_state() {
  mkdir -p "$STATE_DIR"
  local v
  {
    for v in PG_DIR PG_BIN PG_USER PG_PORT MY_DIR MY_PID MY_PORT MY_PASS; do
      printf '%s=%q\n' "$v" "${!v}"
    done
  } >"$STATE_FILE.tmp"
  chmod 600 "$STATE_FILE.tmp"
  mv -f "$STATE_FILE.tmp" "$STATE_FILE"
}

load_state() {
  [[ -f "$STATE_FILE" ]] || return 1
  # shellcheck disable=SC1090
  source "$STATE_FILE"
}

# Runs a command as the given account when we are root (the servers refuse to
# run as root), as ourselves otherwise. `cd /` keeps the other account from
# complaining about an unreadable working directory.
as_user() {
  local user=$1
  shift
  if ((EUID == 0)) && [[ "$user" != root ]]; then
    (cd / && runuser -u "$user" -- "$@")
  else
    "$@"
  fi
}

port_in_use() {
  local p=$1
  # shellcheck disable=SC2016 # $0 is expanded by the inner shell
  if timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$p" 2>/dev/null; then
    return 0
  fi
  # Also catches sockets bound to other addresses and ones in TIME_WAIT.
  if command -v ss >/dev/null 2>&1 && [[ -n "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]]; then
    return 0
  fi
  return 1
}

# Picks a port below the kernel's ephemeral range so that outgoing connections
# are unlikely to grab it between this check and the server's bind; the
# callers retry with another port if they lose that race anyway.
free_port() {
  local i p
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    port_in_use "$p" || {
      echo "$p"
      return 0
    }
  done
  return 1
}

# Refuses to delete anything that is not one of our own temp dirs.
remove_tmp() {
  local dir=$1
  [[ -n "$dir" && -d "$dir" ]] || return 0
  case "$(basename "$dir")" in
    palimbra-pg.* | palimbra-mysql.*) rm -rf -- "$dir" ;;
    *) log "not removing unexpected directory $dir" ;;
  esac
}

# True when pid is alive and its command line mentions needle; guards against
# signalling a recycled pid.
pid_matches() {
  local pid=$1 needle=$2
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$needle"
}

kill_and_wait() {
  local pid=$1 needle=$2 i
  pid_matches "$pid" "$needle" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    pid_matches "$pid" "$needle" || return 0
    sleep 0.1
  done
  log "pid $pid ignored SIGTERM for 30 s; sending SIGKILL"
  kill -KILL "$pid" 2>/dev/null || true
}

# ---------------------------------------------------------------- PostgreSQL

pg_alive() {
  [[ -n "$PG_PORT" ]] && pg_isready -q -h 127.0.0.1 -p "$PG_PORT" -t 2
}

start_pg() {
  # shellcheck disable=SC2012 # version-sorted glob of fixed names
  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [[ -x "$PG_BIN/initdb" ]] || die "PostgreSQL server binaries not found under /usr/lib/postgresql (run scripts/install-deps.sh test)"
  PG_USER=$(id -un)
  ((EUID == 0)) && PG_USER=postgres

  PG_DIR=$(mktemp -d "$TMP_BASE/palimbra-pg.XXXXXX")
  save_state
  ((EUID == 0)) && chown "$PG_USER:" "$PG_DIR"

  as_user "$PG_USER" "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -A trust \
    -E UTF8 --no-locale --no-sync >"$PG_DIR/initdb.log" 2>&1 ||
    {
      cat "$PG_DIR/initdb.log" >&2
      die "initdb failed"
    }
  # Durability is pointless for a throwaway cluster and costs test time.
  cat >>"$PG_DIR/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$PG_DIR'
fsync = off
synchronous_commit = off
full_page_writes = off
CONF

  local attempt
  for ((attempt = 1; attempt <= 5; attempt++)); do
    PG_PORT=$(free_port) || die "no free port for PostgreSQL"
    save_state
    rm -f "$PG_DIR/server.log"
    # 9>&-: the server must not inherit (and so keep holding) our lock.
    if as_user "$PG_USER" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" \
      -o "-p $PG_PORT" -w -t "$TIMEOUT" start >/dev/null 2>&1 9>&-; then
      break
    fi
    if grep -q 'could not bind\|Address already in use' "$PG_DIR/server.log" 2>/dev/null; then
      log "PostgreSQL lost port $PG_PORT to another process; retrying"
      continue
    fi
    tail -n 20 "$PG_DIR/server.log" >&2 || true
    die "PostgreSQL did not start"
  done
  ((attempt <= 5)) || die "PostgreSQL could not find a free port"

  local deadline=$((SECONDS + TIMEOUT))
  until pg_alive; do
    ((SECONDS < deadline)) || die "PostgreSQL not accepting connections after ${TIMEOUT}s"
    sleep 0.2
  done
  "$PG_BIN/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres "$DB_NAME"
  log "PostgreSQL listening on 127.0.0.1:$PG_PORT (data in $PG_DIR)"
}

stop_pg() {
  [[ -n "$PG_DIR" ]] || return 0
  if [[ -f "$PG_DIR/data/postmaster.pid" ]]; then
    local pid
    pid=$(head -n 1 "$PG_DIR/data/postmaster.pid")
    as_user "$PG_USER" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      kill_and_wait "$pid" "$PG_DIR"
  fi
  remove_tmp "$PG_DIR"
  PG_DIR="" PG_PORT=""
}

# ------------------------------------------------------------------- MariaDB

# The throwaway server's administrator is the account running this script,
# authenticated through the unix socket (see --auth-root-socket-user): no
# admin password exists and no admin can log in over TCP.
my_admin() {
  mariadb-admin --no-defaults --socket="$MY_DIR/mysqld.sock" -u "$(id -un)" --connect-timeout=2 "$@"
}

my_sql() {
  mariadb --no-defaults --socket="$MY_DIR/mysqld.sock" -u "$(id -un)" --batch
}

my_alive() {
  [[ -n "$MY_DIR" ]] && pid_matches "$MY_PID" "$MY_DIR" && my_admin ping >/dev/null 2>&1
}

start_mysql() {
  local server
  server=$(command -v mariadbd || command -v mysqld || true)
  [[ -z "$server" && -x /usr/sbin/mariadbd ]] && server=/usr/sbin/mariadbd
  [[ -n "$server" ]] || die "mariadbd not found (run scripts/install-deps.sh test)"
  command -v mariadb-install-db >/dev/null || die "mariadb-install-db not found"

  MY_DIR=$(mktemp -d "$TMP_BASE/palimbra-mysql.XXXXXX")
  save_state
  local user_flag=()
  if ((EUID == 0)); then
    chown mysql: "$MY_DIR"
    user_flag=(--user=mysql)
  fi

  mariadb-install-db --no-defaults --datadir="$MY_DIR/data" "${user_flag[@]}" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
    --skip-test-db --skip-name-resolve >"$MY_DIR/install.log" 2>&1 ||
    {
      tail -n 20 "$MY_DIR/install.log" >&2
      die "mariadb-install-db failed"
    }

  local attempt deadline
  for ((attempt = 1; attempt <= 5; attempt++)); do
    MY_PORT=$(free_port) || die "no free port for MariaDB"
    rm -f "$MY_DIR/error.log"
    # Job control gives the server its own process group, so a Ctrl-C aimed
    # at whoever called us does not take the server down with it.
    set -m
    "$server" --no-defaults --datadir="$MY_DIR/data" "${user_flag[@]}" \
      --bind-address=127.0.0.1 --port="$MY_PORT" --socket="$MY_DIR/mysqld.sock" \
      --pid-file="$MY_DIR/mysqld.pid" --log-error="$MY_DIR/error.log" \
      --skip-name-resolve --innodb-buffer-pool-size=64M \
      --innodb-flush-log-at-trx-commit=0 \
      </dev/null >/dev/null 2>&1 9>&- &
    MY_PID=$!
    set +m
    save_state

    deadline=$((SECONDS + TIMEOUT))
    while ! my_admin ping >/dev/null 2>&1; do
      if ! kill -0 "$MY_PID" 2>/dev/null; then
        MY_PID=""
        break
      fi
      ((SECONDS < deadline)) || {
        tail -n 20 "$MY_DIR/error.log" >&2 || true
        die "MariaDB not accepting connections after ${TIMEOUT}s"
      }
      sleep 0.2
    done
    [[ -n "$MY_PID" ]] && break
    if grep -q 'Address already in use\|Can.t start server: Bind' "$MY_DIR/error.log" 2>/dev/null; then
      log "MariaDB lost port $MY_PORT to another process; retrying"
      continue
    fi
    tail -n 20 "$MY_DIR/error.log" >&2 || true
    die "MariaDB exited during start-up"
  done
  ((attempt <= 5)) || die "MariaDB could not find a free port"

  # Hex keeps the password free of characters that need quoting anywhere.
  MY_PASS=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  save_state
  # TCP clients show up as 127.0.0.1 (names are not resolved), socket clients
  # as localhost; the account exists for both.
  my_sql <<SQL
CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER '$MY_APP_USER'@'127.0.0.1' IDENTIFIED BY '$MY_PASS';
CREATE USER '$MY_APP_USER'@'localhost' IDENTIFIED BY '$MY_PASS';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$MY_APP_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$MY_APP_USER'@'localhost';
SQL
  # The tests will connect exactly like this; prove it works before saying so.
  mariadb --no-defaults -h 127.0.0.1 -P "$MY_PORT" -u "$MY_APP_USER" \
    --password="$MY_PASS" --connect-timeout=5 -e 'SELECT 1' "$DB_NAME" >/dev/null ||
    die "cannot log in to MariaDB as $MY_APP_USER over TCP"
  log "MariaDB listening on 127.0.0.1:$MY_PORT (data in $MY_DIR)"
}

stop_mysql() {
  [[ -n "$MY_DIR" ]] || return 0
  if pid_matches "$MY_PID" "$MY_DIR"; then
    my_admin shutdown >/dev/null 2>&1 || true
    kill_and_wait "$MY_PID" "$MY_DIR"
  fi
  remove_tmp "$MY_DIR"
  MY_DIR="" MY_PID="" MY_PORT="" MY_PASS=""
}

# ------------------------------------------------------------------ commands

write_env() {
  local q="'"
  {
    echo "# Written by scripts/db.sh start; removed by scripts/db.sh stop."
    echo "export PALIMBRA_PG_DSN=${q}host=127.0.0.1 port=$PG_PORT dbname=$DB_NAME user=postgres${q}"
    echo "export PALIMBRA_MYSQL_HOST=127.0.0.1"
    echo "export PALIMBRA_MYSQL_PORT=$MY_PORT"
    echo "export PALIMBRA_MYSQL_USER=$MY_APP_USER"
    echo "export PALIMBRA_MYSQL_PASSWORD=$MY_PASS"
    echo "export PALIMBRA_MYSQL_DB=$DB_NAME"
  } >"$ENV_FILE.tmp"
  chmod 600 "$ENV_FILE.tmp"
  mv -f "$ENV_FILE.tmp" "$ENV_FILE"
}

stop_all() {
  load_state || return 0
  stop_mysql
  stop_pg
  rm -f "$ENV_FILE" "$STATE_FILE"
}

cmd_start() {
  if load_state; then
    if pg_alive && my_alive && [[ -f "$ENV_FILE" ]]; then
      log "already running (settings in $ENV_FILE)"
      return 0
    fi
    log "cleaning up a stale or half-started pair"
    stop_all
    PG_DIR="" PG_PORT="" MY_DIR="" MY_PID="" MY_PORT="" MY_PASS=""
  fi

  # A failed start must not leave a server or temp dir behind.
  trap 'rc=$?; if ((rc != 0)); then log "start failed; cleaning up"; stop_all; fi' EXIT
  start_pg
  start_mysql
  write_env
  trap - EXIT
  log "settings written to $ENV_FILE"
}

cmd_env() {
  [[ -f "$ENV_FILE" ]] || die "not running: no $ENV_FILE (run scripts/db.sh start)"
  cat "$ENV_FILE"
}

main() {
  local cmd=${1:-}
  case "$cmd" in
    start | stop | env) ;;
    *)
      echo "usage: $0 start|stop|env" >&2
      exit 2
      ;;
  esac
  mkdir -p "$STATE_DIR"
  # Two callers on one checkout (say, two test runs) must not interleave.
  exec 9>"$STATE_DIR/lock"
  flock -w $((TIMEOUT * 3)) 9 || die "another db.sh holds $STATE_DIR/lock"
  case "$cmd" in
    start) cmd_start ;;
    stop) stop_all ;;
    env) cmd_env ;;
  esac
}

main "$@"
