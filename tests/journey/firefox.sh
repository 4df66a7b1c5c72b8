# shellcheck shell=bash
# Sourced by the journey: one load of a page in headless Firefox ESR (its --screenshot), for the browser that
# has no WebDriver in Debian's packages.

# firefox_screenshot URL FILE WORK [ACCESS_LOG]: loads URL in firefox-esr --headless with a fresh profile in WORK and
# writes its screenshot to FILE, within 90 s. The profile sends nothing anywhere of its own accord (no
# updates, telemetry, safe browsing, captive-portal or connectivity probes, DNS over HTTPS), resolves every
# host name to 127.0.0.1 without asking a DNS server (Firefox looks up its settings server at start even
# behind a proxy), and sends every request for any host but 127.0.0.1 to a port of 127.0.0.1 that nothing
# listens on; MOZ_REMOTE_SETTINGS_DEVTOOLS lets a release build take the settings server from the profile.
# (Checked with strace: its only connections are to 127.0.0.1 and local sockets.)
# With ACCESS_LOG, the access log of the web server that serves URL, the load must have fetched the view's
# script and, with it, the event page (which only the script reads), each with HTTP 200: the view ran in
# Firefox, not only its markup.
firefox_screenshot() {
  local url=$1 file=$2 profile=$3/firefox-profile log=${4:-} dead before=0 path
  dead=$(loopback_port)
  mkdir -p "$profile"
  cat >"$profile/user.js" <<EOP
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", $dead);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", $dead);
user_pref("network.proxy.socks", "127.0.0.1");
user_pref("network.proxy.socks_port", $dead);
user_pref("network.proxy.socks_remote_dns", true);
user_pref("network.proxy.no_proxies_on", "127.0.0.1");
user_pref("network.trr.mode", 5);
user_pref("network.dns.forceResolve", "127.0.0.1");
user_pref("network.dns.native_https_query", false);
user_pref("dom.push.enabled", false);
user_pref("geo.provider.network.url", "");
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("privacy.query_stripping.enabled", false);
user_pref("browser.contentblocking.category", "custom");
user_pref("network.cookie.cookieBehavior", 0);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.predictor.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.newtabpage.activity-stream.feeds.telemetry", false);
user_pref("browser.newtabpage.activity-stream.telemetry", false);
user_pref("browser.region.update.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("browser.search.update", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:$dead/");
user_pref("media.gmp-manager.url", "");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("identity.fxaccounts.enabled", false);
user_pref("network.notify.checkForProxies", false);
EOP
  rm -f "$file"
  [ -z "$log" ] || before=$(wc -l <"$log")
  HOME=$3 MOZ_REMOTE_SETTINGS_DEVTOOLS=1 timeout 90 firefox-esr --headless --no-remote --profile "$profile" --window-size 1280,900 \
    --screenshot "$file" "$url" >"$3/firefox.log" 2>&1 9>&- || true
  [ -s "$file" ] || { echo "firefox-esr wrote no screenshot: $(tail -n 5 "$3/firefox.log")"; return 1; }
  [ -n "$log" ] || return 0
  for path in /eventlog/computer.js /eventlog/eventlog.html; do
    tail -n +$((before + 1)) "$log" | grep -qF "\"GET $path HTTP/1.1\" 200 " || {
      echo "Firefox's load fetched no $path (HTTP 200): $(tail -n +$((before + 1)) "$log" | tail -n 10)"
      return 1
    }
  done
}
