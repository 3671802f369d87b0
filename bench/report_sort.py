"""Times the clicks on a report's pair table in headless Chromium: sorting, filtering, showing every row."""
import os
import statistics
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

path, rounds = sys.argv[1], int(sys.argv[2])
options = Options()
options.binary_location = "/usr/bin/chromium"
for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,900",
                 f"--user-data-dir={tempfile.mkdtemp(prefix='grendlock-chromium-')}"):
    options.add_argument(argument)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.get("file://" + os.path.abspath(path))
    rows = driver.execute_script("return document.querySelectorAll('#pairs tbody tr').length")
    # The time from the click to the next frame drawn: the sort, the rows moved and the layout.
    timed = """const done = arguments[arguments.length - 1], start = performance.now();
      %s;
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));"""
    results = {}
    for label, action in (("sort by mae", "document.querySelectorAll('#pairs thead th')[2].click()"),
                          ("sort by name", "document.querySelectorAll('#pairs thead th')[1].click()"),
                          ("filter", "const f = document.getElementById('filter'); f.value = '12';"
                                     "f.dispatchEvent(new Event('input'))"),
                          ("clear the filter", "const f = document.getElementById('filter'); f.value = '';"
                                               "f.dispatchEvent(new Event('input'))"),
                          ("show all", "document.getElementById('more').click()"),
                          ("sort by rmse, all shown", "document.querySelectorAll('#pairs thead th')[3].click()")):
        results[label] = [driver.execute_async_script(timed % action) for _ in range(rounds)]
    for label, ms in results.items():
        print(f"{rows} rows, {label}: {statistics.median(ms):.0f} ms (slowest {max(ms):.0f} ms)")
finally:
    driver.quit()
