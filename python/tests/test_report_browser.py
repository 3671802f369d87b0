"""The report in a real browser: headless Chromium loads it from file:// with no error and no request, and its table
sorts and filters, its pictures decode and its numbers are evaluate's."""
import json
import os
import shutil
import tempfile

import numpy as np
import pytest

from conftest import BUILD

import grendlock

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def browser():
    """Debian's headless Chromium through Selenium; a test that can't have it fails, saying why."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        pytest.fail(f"the browser tests need python3-selenium (scripts/deps.sh installs it): {e}")
    for path in (CHROMIUM, DRIVER):
        if not os.access(path, os.X_OK):
            pytest.fail(f"the browser tests need {path} (Debian's chromium and chromium-driver, in scripts/deps.sh)")
    profile = tempfile.mkdtemp(prefix="grendlock-chromium-")
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", f"--user-data-dir={profile}", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-extensions", "--disable-default-apps", "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    try:
        # chromedriver listens on loopback only, for this process.
        driver = webdriver.Chrome(service=Service(DRIVER, service_args=["--allowed-ips=127.0.0.1"]), options=options)
    except Exception as e:  # any failure to start is the test's failure, never a pass
        shutil.rmtree(profile, ignore_errors=True)
        pytest.fail(f"headless Chromium could not be started through {DRIVER}: {type(e).__name__}: {e}")
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def open_report(driver, path):
    for kind in ("browser", "performance"):  # what came before this page is not its own
        driver.get_log(kind)
    driver.get("file://" + os.path.abspath(path))
    assert driver.execute_script("return document.readyState") == "complete"
    # The browser's own pages (chrome://) may still be loading in the background; what they do is not the report's.
    errors = [entry for entry in driver.get_log("browser")
              if entry["level"] in ("SEVERE", "WARNING") and not entry["message"].startswith("chrome://")]
    assert errors == [], errors
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent" and \
                not message["params"].get("documentURL", "").startswith("chrome://"):
            requests.append(message["params"]["request"]["url"])
    # The file itself, and its own data: pictures; nothing from any other address.
    assert requests and requests[0].startswith("file://"), requests
    assert all(url.startswith(("file://", "data:")) for url in requests), [u for u in requests if u[:5] != "data:"]
    resources = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert all(name.startswith("data:") for name in resources), resources


def column(driver, index):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#pairs tbody tr')).filter(r => !r.hidden)"
        ".map(r => r.cells[arguments[0]].textContent)", index)


def click_header(driver, index):
    driver.execute_script("document.querySelectorAll('#pairs thead th')[arguments[0]].click()", index)


def sets(example_data, make_examples):
    return [(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")),
            make_examples(30, 160, 64, 5)]


def test_report_loads_sorts_filters_and_shows_evaluates_numbers(browser, example_data, make_examples, tmp_path):
    for k, (gt_dir, pred_dir) in enumerate(sets(example_data, make_examples)):
        path = tmp_path / f"report{k}.html"
        grendlock.report(gt_dir, pred_dir, path, worst=4)
        result = grendlock.evaluate(gt_dir, pred_dir)
        open_report(browser, path)
        if k == 0:
            browser.save_screenshot(os.path.join(BUILD, "report-top.png"))
        names = column(browser, 1)
        assert names == result.names  # one row a pair, in pair order
        for m in range(len(grendlock.METRIC_NAMES)):
            assert column(browser, 2 + m) == ["%f" % v for v in result.table[:, m]]
        for m in range(len(grendlock.EXTRA_NAMES)):
            assert column(browser, 11 + m) == ["%f" % v for v in result.extra[:, m]]
        summary = browser.execute_script(
            "return Array.from(document.querySelectorAll('table.summary tbody tr')).slice(0, 9)"
            ".map(r => Array.from(r.cells).slice(2).map(c => c.textContent))")
        assert summary == [["%f" % result.mean[m], "%f" % result.min[m], "%f" % result.max[m]] for m in range(9)]

        # Sorting: numeric order by a metric, reversed by a second click, names by their text.
        rmse = grendlock.METRIC_NAMES.index("rmse")
        click_header(browser, 2 + rmse)
        values = [float(v) for v in column(browser, 2 + rmse)]
        assert values == sorted(values)
        click_header(browser, 2 + rmse)
        values = [float(v) for v in column(browser, 2 + rmse)]
        assert values == sorted(values, reverse=True)
        assert browser.execute_script(
            "return document.querySelectorAll('#pairs thead th')[arguments[0]].getAttribute('aria-sort')",
            2 + rmse) == "descending"
        click_header(browser, 1)
        assert column(browser, 1) == sorted(result.names)
        # A non-number sorts last both ways.
        browser.execute_script("document.querySelector('#pairs tbody tr').cells[16].textContent = 'nan'")
        first = browser.execute_script("return document.querySelector('#pairs tbody tr').cells[1].textContent")
        for _ in range(2):
            click_header(browser, 16)
            assert column(browser, 1)[-1] == first
        pixels = [int(v) for v in column(browser, 16)[:-1]]
        assert pixels == sorted(pixels, reverse=True)

        # The filter hides the rows whose name doesn't hold its text.
        part = result.names[-1][-2:]
        browser.execute_script("const f = document.getElementById('filter'); f.value = arguments[0];"
                               "f.dispatchEvent(new Event('input'))", part)
        assert sorted(column(browser, 1)) == sorted(n for n in result.names if part in n)
        browser.execute_script("const f = document.getElementById('filter'); f.value = '';"
                               "f.dispatchEvent(new Event('input'))")
        assert len(column(browser, 1)) == len(result)

        # Every picture decodes; a pair's four at the pair's size, linked from its row.
        images = browser.execute_script(
            "return Array.from(document.images).map(i => [i.complete, i.naturalWidth, i.naturalHeight, i.alt,"
            " i.closest('.pair') ? i.closest('.pair').id : ''])")
        assert images and all(done and width > 0 for done, width, *_ in images)
        pairs = {}
        for _, width, height, _, pair in images:
            if pair:
                pairs.setdefault(pair, []).append((width, height))
        assert len(pairs) == min(len(result), 4 + 3)
        for pair, shapes in pairs.items():
            index = int(pair.split("-")[1])
            gt = grendlock.load(os.path.join(gt_dir, result.ground_truth_files[index]))
            assert shapes == [(gt.shape[1], gt.shape[0])] * 4
            assert browser.execute_script("return document.querySelector('a[href=\"#' + arguments[0] + '\"]') !== null",
                                          pair)


def test_report_fits_a_phone_and_a_desktop(browser, example_data, tmp_path):
    path = tmp_path / "report.html"
    grendlock.report(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"), path)
    try:
        for width, mobile in ((390, True), (1280, False)):  # a phone's width, and a desktop's
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": mobile})
            open_report(browser, path)
            assert browser.execute_script("return window.innerWidth") == width
            overflow = browser.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
            assert overflow <= 0, f"the page is {overflow} px wider than a {width} px screen"
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": 900, "height": 560, "deviceScaleFactor": 1, "mobile": False})
        open_report(browser, path)
        browser.save_screenshot(os.path.join(BUILD, "report-readme.png"))  # docs/images/report.png, made smaller
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_a_long_table_shows_its_first_thousand_rows_until_asked(browser, make_examples, tmp_path):
    gt_dir, pred_dir = make_examples(1003, 8, 8, 2)
    path = tmp_path / "report.html"
    grendlock.report(gt_dir, pred_dir, path, worst=1)
    result = grendlock.evaluate(gt_dir, pred_dir)
    open_report(browser, path)
    assert browser.execute_script("return document.querySelectorAll('#pairs tbody tr').length") == 1003
    assert column(browser, 1) == result.names[:1000]
    assert browser.execute_script("return document.getElementById('shown').textContent") == \
        "the first 1000 of 1003 pairs shown"
    mae = grendlock.METRIC_NAMES.index("mae")
    click_header(browser, 2 + mae)
    # The order of the numbers as shown, ties in pair order.
    order = sorted(range(len(result)), key=lambda k: (float("%f" % result.table[k, mae]), k))
    assert column(browser, 1) == [result.names[k] for k in order[:1000]]
    browser.execute_script("document.getElementById('more').click()")
    assert column(browser, 1) == [result.names[k] for k in order]
    assert browser.execute_script("return document.getElementById('more').hidden")
