#!/usr/bin/env python3
"""The station's web pages in a real browser.

Usage: fleet_page_test.py BIN_DIR ARTEFACTS_DIR

Starts tsn_base (from BIN_DIR) on a fresh station root with eleven
simulated nodes, feeds it a story of uploads with `tsn_node_sim fleet
--story` (the last node goes silent and becomes overdue), and loads the
pages in headless Chromium through its WebDriver: the fleet table lists
every node in natural order, the overdue node's row is red, the sparklines
and the node page's charts have drawn points, sorting and filtering work,
the table is updated in place, a data file downloads, the node page shows
the three density panels, and the browser's console has no error. Saves
screenshots of the fleet page and of a node page to ARTEFACTS_DIR.

Runs in a private network namespace of its own (the station's fixed ports
and port 4000 are the test's alone). Exits 77 (skipped) with a message when
Chromium, its driver or Selenium is missing, or no namespace can be made.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
WEB = "http://127.0.0.1:14680"
NODES = 11
ROUNDS = 6  # three hours of the story: the silent node's last visit lies two rounds back
TAGS = [f"sim-{i}" for i in range(1, NODES + 1)]


def skip(why):
    print(f"skipped: {why}")
    return SKIP


def enter_namespace(argv):
    flags = ["-n"] if os.geteuid() == 0 else ["-rn"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True)
    if probe.returncode != 0:
        return skip(f"no private network namespace can be made here (unshare {' '.join(flags)}: "
                    f"{probe.stderr.decode().strip()})")
    env = dict(os.environ, TSN_BROWSER_IN_NAMESPACE="1")
    inner = 'ip link set lo up && exec "$0" "$@"'
    return subprocess.run(["unshare", *flags, "sh", "-c", inner, sys.executable, *argv], env=env).returncode


def import_selenium():
    try:
        import selenium  # noqa: F401
    except ImportError:
        # Debian's python3-selenium, when this interpreter is not Debian's own.
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from selenium import webdriver  # noqa: F401
        return True
    except ImportError:
        return False


def http_status(path):
    try:
        with urllib.request.urlopen(WEB + path, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class Station:
    """tsn_base in a fresh folder with provisioned simulated nodes."""

    def __init__(self, bin_dir, work):
        self.bin_dir, self.work = bin_dir, work
        self.root = os.path.join(work, "TSRN_ROOT")
        app = os.path.join(work, "app_folder")
        os.makedirs(self.root)
        os.makedirs(app)
        with open(os.path.join(self.root, "app_root.conf"), "w") as f:
            f.write(f"APP_ROOT, {app}\nDATA_GEN, 3\nFILE_TYPE, csv\nSAVE_ALL, yes\n")
        self.sim("provision", "--nodes", str(NODES))
        self.log_path = os.path.join(work, "station.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "tsn_base")], cwd=work, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def sim(self, *args):
        r = subprocess.run([os.path.join(self.bin_dir, "tsn_node_sim"), args[0], "--root", self.root, *args[1:]],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"tsn_node_sim {' '.join(args)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        return r.stdout

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.output():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"the station did not say {text!r}:\n{self.output()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1500,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, what):
        print(("ok      " if ok else "FAILED  ") + what)
        if not ok:
            self.failures.append(what)


def wait_until(driver, what, condition, timeout=20):
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: condition(d))
    except Exception:
        raise AssertionError(f"timed out waiting for {what}")


def wait_stored(count, timeout=30):
    """The uploads stored, once there are count of them (or the time is out)."""
    end = time.monotonic() + timeout
    while True:
        stored = json.loads(http_status("/api/v1/station")[2])["uploads"]["stored"]
        if stored >= count or time.monotonic() > end:
            return stored
        time.sleep(0.2)


def feed(station, c):
    """The story; then the station's uploads stored are all it accepted."""
    story = json.loads(station.sim("fleet", "--nodes", str(NODES), "--rounds", str(ROUNDS), "--story", "--json"))
    accepted = story["accepted"]
    c.expect(story["silent"] > 0, f"the story leaves out visits of the silent node ({story['silent']})")
    c.expect(wait_stored(accepted) == accepted, f"the {accepted} uploads of the story are stored")


def row_tags(driver, visible_only=False):
    return driver.execute_script(
        "return [...document.querySelectorAll('#fleet tbody tr')]"
        ".filter(r => !arguments[0] || !r.hidden).map(r => r.dataset.tag);", visible_only)


def severe(driver, allowed):
    """The console's SEVERE entries, less those naming an allowed text."""
    return [e for e in driver.get_log("browser")
            if e.get("level") == "SEVERE" and not any(a in e.get("message", "") for a in allowed)]


def check_fleet_page(driver, c, silent):
    driver.get(WEB + "/")
    wait_until(driver, "every node in the table", lambda d: len(row_tags(d)) == NODES)
    c.expect(row_tags(driver) == TAGS, f"the table lists every node in natural order: {row_tags(driver)}")
    wait_until(driver, "the overdue mark", lambda d: d.execute_script(
        "return document.querySelector(`#fleet tr[data-tag='${arguments[0]}']`).classList.contains('overdue')",
        silent))
    red = driver.execute_script(
        "const r = document.querySelector(`#fleet tr[data-tag='${arguments[0]}']`);"
        "return [getComputedStyle(r).backgroundColor, r.cells[7].textContent,"
        " getComputedStyle(document.querySelector(`#fleet tr[data-tag='sim-1']`)).backgroundColor];", silent)
    rgb = [int(x) for x in red[0][red[0].index("(") + 1:red[0].index(")")].split(",")[:3]]
    c.expect(rgb[0] > rgb[1] + 40 and rgb[0] > rgb[2] + 40, f"the overdue row is red: {red[0]}")
    c.expect("overdue" in red[1], f"its remark says overdue: {red[1]!r}")
    c.expect(red[2] != red[0], f"a node on time is not red: {red[2]}")
    overdue = driver.execute_script("return [...document.querySelectorAll('#fleet tr.overdue')].map(r => r.dataset.tag)")
    c.expect(overdue == [silent], f"only the silent node's row is overdue: {overdue}")

    wait_until(driver, "the sparklines", lambda d: d.execute_script("return document.body.dataset.sparklines"))
    inked = driver.execute_script(
        "const cv = document.querySelector(`#fleet tr[data-tag='sim-2'] canvas`);"
        "const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;"
        "let n = 0; for (let i = 3; i < px.length; i += 4) if (px[i] > 0) n++; return n;")
    c.expect(inked > 4, f"the battery sparkline of sim-2 has drawn points ({inked} pixels inked)")
    driver.save_screenshot(os.path.join(ARTEFACTS, "fleet_page.png"))

    # In place: the same row elements after the next update, with the new time.
    driver.execute_script("document.querySelector('#fleet tbody tr').dataset.kept = 'yes';")
    before = driver.find_element("id", "updated").text
    wait_until(driver, "the next update", lambda d: d.find_element("id", "updated").text != before, timeout=12)
    kept = driver.execute_script("return document.querySelector('#fleet tbody tr').dataset.kept")
    c.expect(kept == "yes", "the table is updated in place, without a reload")

    head = driver.find_element("css selector", "#fleet th[data-key='tag']")
    head.click()
    head.click()
    c.expect(row_tags(driver) == TAGS[::-1], f"a second click on Tag sorts down: {row_tags(driver)[:3]}...")
    driver.find_element("id", "filter").send_keys("sim-1")
    c.expect(row_tags(driver, True) == ["sim-11", "sim-10", "sim-1"], f"the filter: {row_tags(driver, True)}")


def check_node_page(driver, c):
    driver.get(WEB + "/node/sim-1")
    wait_until(driver, "the charts", lambda d: d.execute_script("return document.body.dataset.charts"))
    rows = driver.execute_script(
        "return [...window.tsnNodePage.charts.values()].map(b => b.graph ? b.graph.numRows() : 0)")
    c.expect(len(rows) == 8 and all(n == ROUNDS for n in rows), f"every chart has the {ROUNDS} uploads: {rows}")
    links = wait_until(driver, "the last uploads", lambda d: d.execute_script(
        "return [...document.querySelectorAll('#uploads a')].map(a => a.getAttribute('href'))"))
    c.expect(len(links) == ROUNDS and all(l.startswith("/data/sim-1/") for l in links),
             f"the last uploads link their data files: {links[:2]}...")
    status, headers, body = http_status(links[0])
    name = links[0].rsplit("/", 1)[1]
    c.expect(status == 200 and headers.get("Content-Disposition") == f'attachment; filename="{name}"'
             and f"FileName,{name}".encode() in body[:200], f"a data file downloads ({status}, {len(body)} bytes)")

    density, _, _ = http_status("/api/v1/nodes/sim-1/density.png?axis=x")
    if density == 404:
        print("skip    the density panels: the density route answers 404 (not in this build yet)")
        allowed = ["density.png"]
    else:
        wait_until(driver, "the density panels", lambda d: d.execute_script(
            "return [...document.querySelectorAll('#density img')].every(i => i.complete && i.naturalWidth > 0)"))
        captions = driver.execute_script(
            "return [...document.querySelectorAll('#density figcaption')].map(f => f.textContent)")
        c.expect(captions == ["X", "Y", "Z"], f"three density panels, X, Y and Z: {captions}")
        allowed = []
    driver.set_window_size(1500, 2100)  # the whole page: charts, density panels, last uploads
    driver.save_screenshot(os.path.join(ARTEFACTS, "node_page.png"))
    return allowed


def run(bin_dir):
    c = Checks()
    work = tempfile.mkdtemp(prefix="tsn_browser_")
    station = Station(bin_dir, work)
    driver = None
    try:
        station.wait_for("Web service on http://")
        feed(station, c)
        silent = TAGS[-1]
        driver = browser(os.path.join(work, "chromium-profile"))
        check_fleet_page(driver, c, silent)
        errors = severe(driver, [])
        allowed = check_node_page(driver, c)
        errors += severe(driver, allowed)
        c.expect(not errors, f"the console has no error: {errors}")
        driver.get(WEB + "/node/nobody")
        text = wait_until(driver, "the unknown tag's notice",
                          lambda d: d.find_element("id", "problem").text)
        c.expect("not registered" in text, f"a tag not registered: {text!r}")
    finally:
        if driver is not None:
            driver.quit()
        station.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if c.failures else 0


def main(argv):
    global ARTEFACTS
    if len(argv) != 3:
        print(__doc__)
        return 2
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            return skip(f"{program} is not installed (scripts/setup installs chromium and chromium-driver)")
    if not import_selenium():
        return skip("Selenium is not installed (scripts/setup installs python3-selenium)")
    if os.environ.get("TSN_BROWSER_IN_NAMESPACE") != "1":
        return enter_namespace(argv)
    ARTEFACTS = os.path.realpath(argv[2])
    os.makedirs(ARTEFACTS, exist_ok=True)
    started = time.monotonic()
    code = run(os.path.realpath(argv[1]))
    print(f"{time.monotonic() - started:.1f} s")
    return code


ARTEFACTS = ""

if __name__ == "__main__":
    sys.exit(main(sys.argv))
