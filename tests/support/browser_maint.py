#!/usr/bin/env python3
"""Drives headless Chromium through the phone's maintenance pages and prints one
line per step.

    browser_maint.py <site base url> <password> firmware <package file>

firmware: chooses the package in the file input of the firmware page, submits it
and lands on the reboot page.

Exit code 0 when every step passed; 77 when the browser cannot be started; 1 on
the first failed step.
"""
import os
import shutil
import sys

import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as error:  # python3-selenium missing
    print("skip: %s" % error)
    sys.exit(77)


def start_driver():
    """Headless Chromium with a temporary profile whose downloads land in its
    "downloads" folder: (driver, profile), or (None, the reason)."""
    profile = tempfile.mkdtemp(prefix="qd-browser-")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": os.path.join(profile, "downloads"),
                                              "download.prompt_for_download": False})
    chromium = shutil.which("chromium")
    if chromium:
        options.binary_location = chromium
    try:
        return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options), profile
    except Exception as error:  # no browser here
        shutil.rmtree(profile, ignore_errors=True)
        return None, error


def log_in(driver, wait, base, password):
    driver.get(base + "/qd7config?action=main")
    wait.until(lambda d: d.find_elements(By.ID, "login"))
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "Login").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Protected Settings"))
    print("logged in: " + driver.current_url)


def firmware(driver, wait, base, package):
    driver.get(base + "/qd7config?action=Maint_FWupd")
    wait.until(lambda d: d.find_elements(By.ID, "fname"))
    print("firmware page: " + driver.current_url)
    driver.find_element(By.ID, "fname").send_keys(package)
    driver.find_element(By.ID, "Update").click()
    wait.until(lambda d: "action=Reboot" in d.current_url and "restarts now" in d.page_source)
    print("reboot page: " + driver.current_url)


def main():
    base, password, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    driver, profile = start_driver()
    if driver is None:
        print("skip: %s" % profile)
        return 77
    wait = WebDriverWait(driver, 20)
    try:
        driver.set_page_load_timeout(30)
        log_in(driver, wait, base, password)
        if mode == "firmware":
            firmware(driver, wait, base, sys.argv[4])
        else:
            print("unknown mode " + mode)
            return 1
        return 0
    except Exception as error:
        print("failed: %r at %s" % (error, driver.current_url))
        return 1
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
