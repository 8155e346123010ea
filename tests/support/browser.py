#!/usr/bin/env python3
"""Drives headless Chromium through the phone's web site (Selenium, Debian's
/usr/bin/chromedriver, a temporary profile) and prints one line per step.

    browser.py <site base url> <password>

Exit code 0 when every step passed; 77 when the browser cannot be started
(the test skips then); 1 on the first failed step.
"""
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


def main():
    base, password = sys.argv[1], sys.argv[2]
    profile = tempfile.mkdtemp(prefix="qd-browser-")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    chromium = shutil.which("chromium")
    if chromium:
        options.binary_location = chromium
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as error:  # no browser here
        shutil.rmtree(profile, ignore_errors=True)
        print("skip: %s" % error)
        return 77
    wait = WebDriverWait(driver, 10)
    try:
        driver.set_page_load_timeout(20)
        driver.get(base + "/")
        wait.until(lambda d: d.find_elements(By.ID, "login"))
        print("login page: " + driver.current_url)
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.ID, "Login").click()
        wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Information"))
        print("main menu: " + driver.current_url)
        links = [a.text for a in driver.find_element(By.ID, "sidemenu").find_elements(By.TAG_NAME, "a")]
        print("side menu: " + ", ".join(links))
        if links != ["Information", "User Settings", "Protected Settings", "Log out"]:
            print("unexpected side menu")
            return 1
        driver.find_element(By.LINK_TEXT, "Information").click()
        wait.until(lambda d: "action=Info" in d.current_url)
        print("information: " + driver.current_url)
        driver.back()
        wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Log out"))
        driver.find_element(By.LINK_TEXT, "Log out").click()
        wait.until(lambda d: "You are logged out." in d.page_source)
        print("logged out: " + driver.current_url)
        driver.get(base + "/qd7config?action=main")
        wait.until(lambda d: d.find_elements(By.ID, "login"))
        print("login page again")
        return 0
    except Exception as error:
        print("failed: %r at %s" % (error, driver.current_url))
        return 1
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
