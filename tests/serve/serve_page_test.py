"""The page of nuvari serve in a real headless Chromium (WebDriver): it
lists the four simulated units, a channel started on the page runs (as
`nuvari sim show` in another process sees), its plot gains points, stop
works, a held unit, an unplug and a failed transfer show on the page in
the status table's words, a recording made from the page is
listed for download. Usage: serve_page_test.py NUVARI_TOOL SCREENSHOT"""
import json
import os
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Served, sim_channel_state  # noqa: E402


def browser():
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--disable-gpu", "--no-first-run", "--window-size=1400,1100",
                "--disable-background-networking", "--disable-component-update"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = "/usr/bin/chromium"
    service = ChromeService(executable_path="/usr/bin/chromedriver")
    return webdriver.Chrome(options=options, service=service)


def row(driver, unit, channel):
    return driver.find_element(By.CSS_SELECTOR, f'#units tr[data-unit="{unit}"][data-channel="{channel}"]')


def until(driver, seconds, check):
    """Waits for `check`; the table is drawn anew on every change, so an
    element found a moment ago may be gone: that is looked at again."""
    return WebDriverWait(driver, seconds, ignored_exceptions=[StaleElementReferenceException]).until(check)


def click(driver, unit, channel, css):
    until(driver, 10, lambda d: row(d, unit, channel).find_element(By.CSS_SELECTOR, css).click() or True)


def main():
    tool, shot = sys.argv[1], sys.argv[2]
    served = Served(tool)
    driver = browser()
    wait = WebDriverWait(driver, 10, ignored_exceptions=[StaleElementReferenceException])
    try:
        driver.get(served.url)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#units tbody tr")) == 12)
        states = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".unit-state")]
        assert states == ["free"] * 4, states
        assert driver.find_element(By.ID, "holding").text == "holding no unit"

        # Start unit 2 channel 1 in mode 1, cycle 5, on the page.
        r = row(driver, 2, 1)
        Select(r.find_element(By.CSS_SELECTOR, ".mode")).select_by_value("1")
        cycle = r.find_element(By.CSS_SELECTOR, ".cycle")
        cycle.clear()
        cycle.send_keys("5")
        r.find_element(By.CSS_SELECTOR, "button.start").click()
        wait.until(lambda d: row(d, 2, 1).find_element(By.CSS_SELECTOR, ".status").text.startswith("running"))
        assert sim_channel_state(served.sim("show"), 2, 1) == "running"
        assert driver.find_element(By.ID, "holding").text == "holding unit 2"
        plot = wait.until(ec.presence_of_element_located((By.ID, "plot-2-1")))
        wait.until(lambda d: int(plot.get_attribute("data-points") or 0) > 10)
        before = int(plot.get_attribute("data-points"))
        wait.until(lambda d: int(plot.get_attribute("data-points")) > before)

        # A recording of it, from the page, which offers every format of the tool.
        offered = [o.get_attribute("value") for o in
                   Select(driver.find_element(By.ID, "format")).options]
        assert offered == json.loads(served.get("/api/state"))["formats"], offered
        click(driver, 2, 1, "input.rec")
        Select(driver.find_element(By.ID, "format")).select_by_value("jsonl")
        driver.find_element(By.ID, "record-start").click()
        stop = wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "button.record-stop")))
        time.sleep(0.5)
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(shot)
        stop.click()
        link = wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "#recordings a")))
        name = link.get_attribute("download")
        lines = served.get("/recordings/" + name).decode().splitlines()
        assert len(lines) > 10 and '"sample_index"' in lines[1], lines[:3]

        # Stop on the page: the unit runs nothing and is let go.
        click(driver, 2, 1, "button.stop")
        wait.until(lambda d: row(d, 2, 1).find_element(By.CSS_SELECTOR, ".status").text.startswith("stopped"))
        assert sim_channel_state(served.sim("show"), 2, 1) == "stopped"
        wait.until(lambda d: d.find_element(By.ID, "holding").text == "holding no unit")

        # A unit another program holds: said so, and a start refused in the status table's words.
        other = subprocess.Popen([tool, "record", "1:0:1:10", "--duration", "30", "--out",
                                  os.path.join(served.work, "other.csv")], env=served.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            until(driver, 5,
                lambda d: "held by process %d" % other.pid in row(d, 1, 0).text)
            click(driver, 1, 1, "button.start")
            wait.until(lambda d: "no unit answers with ID 1" in d.find_element(By.ID, "problem").text)
            until(driver, 5, lambda d: "no unit answers with ID 1" in row(d, 1, 1).text)
        finally:
            other.terminate()
            other.wait()

        # An unplug of a unit the page runs shows within 5 s, in the status table's words.
        click(driver, 0, 0, "button.start")
        wait.until(lambda d: row(d, 0, 0).find_element(By.CSS_SELECTOR, ".status").text.startswith("running"))
        served.sim("unplug", "0")
        until(driver, 5,
            lambda d: "no unit answers with ID 0" in row(d, 0, 0).text and "unplugged" in row(d, 0, 0).text)
        # A unit that stops answering: the failed transfer, in the status table's words.
        click(driver, 2, 0, "button.start")
        until(driver, 5, lambda d: row(d, 2, 0).find_element(By.CSS_SELECTOR, ".status").text.startswith("running"))
        served.sim("silent", "2", "on")
        until(driver, 5, lambda d: "a transfer to or from unit 2 failed" in row(d, 2, 0).text)
        served.sim("silent", "2", "off")
        # A unit nobody here holds, unplugged, is no longer listed as there.
        served.sim("unplug", "3")
        until(driver, 5, lambda d: "not found" in row(d, 3, 0).text)
        print("serve page test passed; screenshot", shot)
    finally:
        driver.quit()
        served.close()


if __name__ == "__main__":
    main()
