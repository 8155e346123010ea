#!/usr/bin/env python3
"""Drives headless Chromium through the phone's maintenance pages and prints one
line per step.

    browser_maint.py <site base url> <password> firmware <package file>
    browser_maint.py <site base url> <password> backup-restore <handshake path> [edited]
    browser_maint.py <site base url> <password> cut-restore <handshake path> <bytes>
    browser_maint.py <site base url> <password> password <new password>

firmware: chooses the package in the file input of the firmware page, submits it
and lands on the reboot page. backup-restore: downloads the settings through the
backup page's link, lets the test change a setting (handshake files), restores
the file (with "edited" a copy with a byte-order mark and blanks at the ends of
its lines, as an editor may save it) and lands on the reboot page. cut-restore: restores a copy of the
downloaded file's first bytes, lands on the restore page with its message, lets
the test look (handshake files), then restores the whole file. password: changes
the password, logs out and logs in with the new one.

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
    start_driver.profile = profile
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


def download(driver, wait, base):
    """Downloads the settings by the backup page's link; the saved file."""
    driver.get(base + "/qd7config?action=Maint_BackCfg")
    wait.until(lambda d: d.find_elements(By.ID, "backup"))
    folder = os.path.join(start_driver.profile, "downloads")
    driver.find_element(By.ID, "backup").click()
    saved = os.path.join(folder, "qd7_flash.cfg")
    wait.until(lambda d: os.path.exists(saved) and os.path.getsize(saved) > 0 and
               not [name for name in os.listdir(folder) if name.endswith(".crdownload")])
    print("downloaded: %d bytes" % os.path.getsize(saved))
    return saved


def restore(driver, wait, base, saved):
    """Chooses the file on the restore page and submits it."""
    driver.get(base + "/qd7config?action=Maint_RestCfg")
    wait.until(lambda d: d.find_elements(By.ID, "fname"))
    driver.find_element(By.ID, "fname").send_keys(saved)
    driver.find_element(By.ID, "Update").click()


def handshake_with_test(driver, handshake):
    """Writes handshake + ".got" and waits for handshake + ".go"."""
    open(handshake + ".got", "w").close()
    WebDriverWait(driver, 60).until(lambda d: os.path.exists(handshake + ".go"))


def as_an_editor_saves(saved):
    """A copy of the file as an editor may save it: a byte-order mark first and
    blanks at the ends of its lines."""
    edited = os.path.join(start_driver.profile, "edited", "qd7_flash.cfg")
    os.makedirs(os.path.dirname(edited))
    with open(saved, "rb") as whole:
        lines = whole.read().split(b"\r\n")
    with open(edited, "wb") as copy:
        copy.write(b"\xef\xbb\xbf" + b" \t\r\n".join(lines))
    return edited


def backup_restore(driver, wait, base, handshake, edited):
    """Downloads the settings by the backup page's link, writes handshake + ".got"
    and waits for handshake + ".go" (the test changes a setting meanwhile), then
    restores the downloaded file (edited: as an editor saves it) and lands on the
    reboot page."""
    saved = download(driver, wait, base)
    handshake_with_test(driver, handshake)
    restore(driver, wait, base, as_an_editor_saves(saved) if edited else saved)
    wait.until(lambda d: "action=Reboot" in d.current_url and "restarts now" in d.page_source)
    print("reboot page: " + driver.current_url)


def cut_restore(driver, wait, base, handshake, size):
    """Downloads the settings, restores a copy of their first size bytes (as
    "head -c") and lands on the restore page with its message; writes handshake +
    ".got" and waits for handshake + ".go" (the test looks at the stored settings
    meanwhile), then restores the whole file and lands on the reboot page."""
    saved = download(driver, wait, base)
    cut = os.path.join(start_driver.profile, "cut", "qd7_flash.cfg")
    os.makedirs(os.path.dirname(cut))
    with open(saved, "rb") as whole, open(cut, "wb") as part:
        part.write(whole.read(size))
    restore(driver, wait, base, cut)
    wait.until(lambda d: "action=Maint_RestCfg" in d.current_url and d.find_elements(By.ID, "message") and
               d.find_element(By.ID, "message").text)
    print("refused: %s at %s" % (driver.find_element(By.ID, "message").text, driver.current_url))
    handshake_with_test(driver, handshake)
    restore(driver, wait, base, saved)
    wait.until(lambda d: "action=Reboot" in d.current_url and "restarts now" in d.page_source)
    print("reboot page: " + driver.current_url)


def change_password(driver, wait, base, old, new):
    """Changes the password on its page, logs out and logs in with the new one."""
    driver.get(base + "/qd7config?action=Maint_ChangePwd")
    wait.until(lambda d: d.find_elements(By.ID, "password1"))
    driver.find_element(By.ID, "old_password").send_keys(old)
    driver.find_element(By.ID, "password1").send_keys(new)
    driver.find_element(By.ID, "password2").send_keys(new)
    driver.find_element(By.ID, "Save").click()
    wait.until(lambda d: "Password changed" in d.find_element(By.ID, "message").text)
    print("password changed")
    driver.find_element(By.LINK_TEXT, "Log out").click()
    wait.until(lambda d: "You are logged out." in d.page_source)
    print("logged out")
    log_in(driver, wait, base, new)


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
        elif mode == "backup-restore":
            backup_restore(driver, wait, base, sys.argv[4], sys.argv[5:] == ["edited"])
        elif mode == "cut-restore":
            cut_restore(driver, wait, base, sys.argv[4], int(sys.argv[5]))
        elif mode == "password":
            change_password(driver, wait, base, password, sys.argv[4])
        else:
            print("unknown mode " + mode)
            return 1
        return 0
    except Exception as error:
        messages = driver.find_elements(By.ID, "message")
        print("failed: %r at %s%s" % (error, driver.current_url,
                                      " with the message: " + messages[0].text if messages else ""))
        return 1
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
