#!/usr/bin/env bash
# Sets up a real WordPress for the tests in folder DIR (which must exist and
# be empty): MariaDB from a data folder of its own, listening on a socket in
# DIR only, and a copy of Debian's WordPress with its own configuration, its
# site installed and two application passwords made. Reads nothing but the
# installed packages; writes nothing outside DIR. The web server is started
# by the caller (php -S with DIR/router.php, see wordpress_site.cpp).
#
# Leaves: DIR/db/mariadbd.pid (the caller ends it), DIR/site (the web root),
# DIR/router.php, DIR/credentials (key=value lines).
set -euo pipefail
dir=$1
[[ -d $dir ]] || { echo "no folder $dir" >&2; exit 2; }
for program in mariadb-install-db mariadbd mariadb php; do
  command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] ||
    { echo "$program is not installed" >&2; exit 3; }
done
[[ -f /usr/share/wordpress/wp-settings.php ]] || { echo "wordpress is not installed" >&2; exit 3; }
mariadbd=$(command -v mariadbd || echo /usr/sbin/mariadbd)

# MariaDB refuses to run as root: the system user mysql runs it then.
as_db=()
if [[ $(id -u) -eq 0 ]]; then as_db=(runuser -u mysql --); fi
chmod 755 "$dir"
mkdir "$dir/db"
[[ ${#as_db[@]} -eq 0 ]] || chown mysql: "$dir/db"
socket=$dir/db/mysqld.sock

# A throwaway database: nothing is synced to disk, logs stay small.
fast=(--innodb-flush-method=nosync --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0
  --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --skip-log-bin)
"${as_db[@]}" mariadb-install-db --no-defaults --datadir="$dir/db/data" --auth-root-authentication-method=normal \
  --skip-test-db --skip-name-resolve "${fast[@]}" >"$dir/db/install.log" 2>&1 ||
  { cat "$dir/db/install.log" >&2; exit 4; }
"${as_db[@]}" "$mariadbd" --no-defaults --datadir="$dir/db/data" --socket="$socket" --skip-networking \
  --pid-file="$dir/db/mariadbd.pid" --log-error="$dir/db/error.log" "${fast[@]}" </dev/null >/dev/null 2>&1 &
for _ in $(seq 1 300); do
  [[ -S $socket && -s $dir/db/mariadbd.pid ]] && break
  sleep 0.05
done
[[ -S $socket ]] || { cat "$dir/db/error.log" >&2; exit 5; }
mariadb --no-defaults --socket="$socket" -uroot <<'SQL'
CREATE DATABASE wordpress CHARACTER SET utf8mb4;
CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp';
GRANT ALL ON wordpress.* TO 'wp'@'localhost';
SQL

site=$dir/site
cp -a /usr/share/wordpress "$site"
# Debian's wp-config.php reads /etc/wordpress; this one reads nothing outside.
cat >"$site/wp-config.php" <<PHP
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp');
define('DB_HOST', 'localhost:$socket');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
\$table_prefix = 'wp_';
define('AUTH_KEY', 'kestrin-test-1'); define('SECURE_AUTH_KEY', 'kestrin-test-2');
define('LOGGED_IN_KEY', 'kestrin-test-3'); define('NONCE_KEY', 'kestrin-test-4');
define('AUTH_SALT', 'kestrin-test-5'); define('SECURE_AUTH_SALT', 'kestrin-test-6');
define('LOGGED_IN_SALT', 'kestrin-test-7'); define('NONCE_SALT', 'kestrin-test-8');
// Application passwords work over plain HTTP on a local site.
define('WP_ENVIRONMENT_TYPE', 'local');
// Nothing leaves the machine: no outside HTTP, no update checks, no cron.
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_AUTO_UPDATE_CORE', false);
define('DISABLE_WP_CRON', true);
define('WP_DEBUG', false);
// The site answers on whatever port serves it.
\$kestrin_host = isset(\$_SERVER['HTTP_HOST']) ? \$_SERVER['HTTP_HOST'] : '127.0.0.1';
define('WP_HOME', 'http://' . \$kestrin_host);
define('WP_SITEURL', 'http://' . \$kestrin_host);
define('WP_CONTENT_DIR', __DIR__ . '/wp-content');
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
PHP

# The router of php -S: files as they are, everything else to index.php (the
# pretty links). With the file nopretty beside it, the server behaves as one
# without rewriting: /wp-json/ is not found, only ?rest_route= reaches the API.
cat >"$dir/router.php" <<'PHP'
<?php
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if (file_exists(__DIR__ . '/nopretty') && strncmp($path, '/wp-json', 8) === 0) {
  http_response_code(404);
  echo 'Not Found';
  return true;
}
$file = $_SERVER['DOCUMENT_ROOT'] . $path;
if ($path !== '/' && is_file($file)) return false;
$_SERVER['SCRIPT_NAME'] = '/index.php';
$_SERVER['SCRIPT_FILENAME'] = $_SERVER['DOCUMENT_ROOT'] . '/index.php';
require $_SERVER['DOCUMENT_ROOT'] . '/index.php';
PHP

cat >"$dir/install.php" <<'PHP'
<?php
define('WP_INSTALLING', true);
$_SERVER['HTTP_HOST'] = '127.0.0.1';
require $argv[1] . '/wp-load.php';
require_once ABSPATH . 'wp-admin/includes/upgrade.php';
$result = wp_install('Kestrin 测试站', 'admin', 'admin@example.test', false, '', 'admin-password');
$admin = (int) $result['user_id'];
update_option('permalink_structure', '/%postname%/');
$writer = wp_insert_user(['user_login' => 'writer', 'user_pass' => 'writer-password',
  'user_email' => 'writer@example.test', 'role' => 'contributor']);
$reader = wp_insert_user(['user_login' => 'reader', 'user_pass' => 'reader-password',
  'user_email' => 'reader@example.test', 'role' => 'subscriber']);
$out = '';
foreach (['admin' => $admin, 'writer' => $writer, 'reader' => $reader] as $name => $id) {
  $made = WP_Application_Passwords::create_new_application_password($id, ['name' => 'kestrin']);
  if (is_wp_error($made)) { fwrite(STDERR, $made->get_error_message() . "\n"); exit(1); }
  $out .= "$name=$made[0]\n$name.id=$id\n";
}
file_put_contents($argv[2], $out);
PHP
php -d display_errors=stderr "$dir/install.php" "$site" "$dir/credentials" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log" >&2; exit 6; }
