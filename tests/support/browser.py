#!/usr/bin/env python3
"""Drives headless Chromium through the phone's web site (Selenium, Debian's
/usr/bin/chromedriver, a temporary profile) and prints one line per step.

    browser.py <site base url> <password> [scenario]

Scenarios: "login" (the default: main menu, Information, log out),
"user-settings" (the General and regional forms, the restart confirmation) and
"protected-settings" (the SIP and VLAN forms, then "Restart phone" in the menu) and
"custom-ring" (a ring file of the sound server chosen for the internal ring) and
"date-time <handshake path>" (the Date and Time page saved unchanged after the
test let the clock run meanwhile, handshake files ".got" and ".go"; then a time
that does not read, then a typed time) and "typed-dates <handshake path>" (a
time typed after the clock passed midnight meanwhile, then a two-digit year
typed in each date format) and "firmware-links" (the firmware page reached from
the maintenance pages, a new login landing on it, each of its side menu's
entries followed) and "typed-fields" (a long SIP password,
a STUN server name and a redial extension typed into their fields, a VLAN ID
out of range) and
"information" (the times, communication, manufacturing and RTP pages, the
history cleared) and "logouts" (every "Log out" link of every page of the site
leads to the log-out action; on the pages that have one of their own and on one
page of each section each link is followed, from a fresh login, to the log-out
page and from there to the login page).

Exit code 0 when every step passed; 77 when the browser cannot be started
(the test skips then); 1 on the first failed step.
"""
import os
import shutil
import sys
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as error:  # python3-selenium missing
    print("skip: %s" % error)
    sys.exit(77)


def log_in(driver, wait, base, password):
    driver.get(base + "/")
    wait.until(lambda d: d.find_elements(By.ID, "login"))
    print("login page: " + driver.current_url)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "Login").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Information"))
    print("main menu: " + driver.current_url)


def selected(driver, name):
    return Select(driver.find_element(By.NAME, name)).first_selected_option.get_attribute("value")


def user_settings(driver, wait, base, password):
    log_in(driver, wait, base, password)
    for title, action in (("User Settings", "UserSettings"), ("Date and Time", "USettings_DateTime"),
                          ("Regional Settings", "USettings_Regional"),
                          ("Restart Phone", "USettings_Restart"), ("Factory Defaults", "USettings_FD"),
                          ("General Info", "USettings_General")):
        driver.find_element(By.LINK_TEXT, title).click()
        wait.until(lambda d: ("action=" + action) in d.current_url and d.find_elements(By.ID, "content"))
        print("page: " + action)
    Select(driver.find_element(By.NAME, "lcd_contrast")).select_by_visible_text("5")
    Select(driver.find_element(By.NAME, "display_events")).select_by_visible_text("7")
    driver.find_element(By.ID, "Save").click()
    wait.until(lambda d: d.find_elements(By.NAME, "lcd_contrast") and selected(d, "display_events") == "7")
    print("general saved: contrast %s events %s" % (selected(driver, "lcd_contrast"),
                                                    selected(driver, "display_events")))
    driver.find_element(By.LINK_TEXT, "Regional Settings").click()
    wait.until(lambda d: d.find_elements(By.NAME, "country"))
    Select(driver.find_element(By.NAME, "country")).select_by_visible_text("Spain")
    Select(driver.find_element(By.NAME, "time_fmt")).select_by_visible_text("12 hour")
    driver.find_element(By.ID, "Save").click()
    wait.until(lambda d: "USettings_Regional_0" in d.current_url and d.find_elements(By.NAME, "country"))
    print("regional saved: %s %s" % (selected(driver, "country"), selected(driver, "time_fmt")))
    driver.find_element(By.LINK_TEXT, "Restart Phone").click()
    wait.until(lambda d: d.find_elements(By.ID, "reboot_yes"))
    driver.find_element(By.ID, "reboot_yes").click()
    wait.until(lambda d: "action=Reboot" in d.current_url)
    print("reboot page: " + driver.find_element(By.TAG_NAME, "body").text.replace("\n", " "))
    return 0


def protected_settings(driver, wait, base, password):
    log_in(driver, wait, base, password)
    for title, action in (("Protected Settings", "PSettings"), ("Network Setup", "PSettings_Net"),
                          ("VLAN", "PSettings_VLAN"), ("SIP Communications", "PSettings_SIP"),
                          ("Names and Numbers", "PSettings_Names")):
        driver.find_element(By.LINK_TEXT, title).click()
        wait.until(lambda d: ("action=" + action) in d.current_url and d.find_elements(By.ID, "content"))
        print("page: " + action)
    driver.find_element(By.LINK_TEXT, "SIP Communications").click()
    wait.until(lambda d: d.find_elements(By.NAME, "proxy_addr"))
    proxy = driver.find_element(By.NAME, "proxy_addr")
    proxy.clear()
    proxy.send_keys("pbx.browser.test")
    driver.find_element(By.ID, "Save").click()
    wait.until(lambda d: d.find_elements(By.NAME, "proxy_addr") and
               d.find_element(By.NAME, "proxy_addr").get_attribute("value") == "pbx.browser.test")
    print("sip saved: " + driver.find_element(By.NAME, "proxy_addr").get_attribute("value"))
    driver.find_element(By.LINK_TEXT, "Network Setup").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "VLAN"))
    driver.find_element(By.LINK_TEXT, "VLAN").click()
    wait.until(lambda d: d.find_elements(By.NAME, "mode"))
    Select(driver.find_element(By.NAME, "mode")).select_by_visible_text("On")
    vid = driver.find_element(By.NAME, "id1")
    vid.clear()
    vid.send_keys("300")
    Select(driver.find_element(By.NAME, "p11")).select_by_visible_text("T")
    driver.find_element(By.ID, "Save").click()
    wait.until(lambda d: d.find_elements(By.NAME, "id1") and
               d.find_element(By.NAME, "id1").get_attribute("value") == "300")
    print("vlan saved: id1 %s p11 %s" % (driver.find_element(By.NAME, "id1").get_attribute("value"),
                                         selected(driver, "p11")))
    links = [a.text for a in driver.find_element(By.ID, "sidemenu").find_elements(By.TAG_NAME, "a")]
    print("side menu: " + ", ".join(links))
    return 0


def custom_ring(driver, wait, base, password):
    log_in(driver, wait, base, password)
    driver.find_element(By.LINK_TEXT, "User Settings").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Audio"))
    driver.find_element(By.LINK_TEXT, "Audio").click()
    wait.until(lambda d: d.find_elements(By.NAME, "int_ring_tone"))
    print("custom box enabled before: %s" % driver.find_element(By.NAME, "int_cust_ring").is_enabled())
    Select(driver.find_element(By.NAME, "int_ring_tone")).select_by_visible_text("custom")
    print("custom box enabled after: %s" % driver.find_element(By.NAME, "int_cust_ring").is_enabled())
    files = [o.text for o in Select(driver.find_element(By.NAME, "int_cust_ring")).options]
    print("files: " + ", ".join(files))
    Select(driver.find_element(By.NAME, "int_cust_ring")).select_by_visible_text("good.wav")
    driver.find_element(By.ID, "Save").click()
    wait.until(lambda d: d.find_elements(By.NAME, "int_ring_tone") and selected(d, "int_ring_tone") == "4")
    print("saved: %s %s" % (Select(driver.find_element(By.NAME, "int_ring_tone")).first_selected_option.text,
                            selected(driver, "int_cust_ring")))
    return 0


def save_and_wait(driver, wait, field):
    """Clicks the page's "Update" and waits for the page shown next (with the
    named field)."""
    old = driver.find_element(By.ID, "Save")
    old.click()
    wait.until(expected_conditions.staleness_of(old))
    wait.until(lambda d: d.find_elements(By.NAME, field))


def value(driver, name):
    return driver.find_element(By.NAME, name).get_attribute("value")


def message(driver):
    elements = driver.find_elements(By.ID, "message")
    return elements[0].get_attribute("textContent") if elements else "(no message element)"


def type_into(driver, name, text):
    field = driver.find_element(By.NAME, name)
    field.clear()
    field.send_keys(text)


def date_time(driver, wait, base, password, handshake):
    log_in(driver, wait, base, password)
    driver.find_element(By.LINK_TEXT, "User Settings").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Date and Time"))
    driver.find_element(By.LINK_TEXT, "Date and Time").click()
    wait.until(lambda d: d.find_elements(By.NAME, "user_time"))
    print("shown: %s %s" % (value(driver, "user_time"), value(driver, "user_date")))
    # The test lets the clock run while the page is open.
    open(handshake + ".got", "w").close()
    WebDriverWait(driver, 60).until(lambda d: os.path.exists(handshake + ".go"))
    save_and_wait(driver, wait, "user_time")
    print("saved unchanged: %s %s message '%s'" % (value(driver, "user_time"), value(driver, "user_date"),
                                                  message(driver)))
    type_into(driver, "user_time", "25:00:00")
    save_and_wait(driver, wait, "user_time")
    print("typed 25:00:00: %s message '%s'" % (value(driver, "user_time"), message(driver)))
    type_into(driver, "user_time", "08:15:00")
    save_and_wait(driver, wait, "user_time")
    print("typed 08:15:00: %s %s message '%s'" % (value(driver, "user_time"), value(driver, "user_date"),
                                                 message(driver)))
    return 0


def follow(driver, wait, link, action):
    """Clicks the link (an element) and waits for the page of the action."""
    old = driver.find_element(By.ID, "content")
    link.click()
    wait.until(expected_conditions.staleness_of(old))
    wait.until(lambda d: ("action=" + action) in d.current_url and d.find_elements(By.ID, "content"))


def firmware_links(driver, wait, base, password):
    """The firmware page reached as a person does, a new login landing on it, and
    each entry of its side menu followed from it (VLAN from the network page)."""
    log_in(driver, wait, base, password)
    for title, action in (("Protected Settings", "PSettings"), ("Maintenance", "PSettings_Maint"),
                          ("Firmware Update", "Maint_FWupd")):
        follow(driver, wait, driver.find_element(By.LINK_TEXT, title), action)
    print("firmware page: %s" % driver.find_element(By.TAG_NAME, "h3").text)
    follow(driver, wait, driver.find_element(By.LINK_TEXT, "Log out"), "Logout")
    driver.find_element(By.ID, "relogin").click()
    wait.until(lambda d: d.find_elements(By.ID, "login"))
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "Login").click()
    wait.until(lambda d: "action=" in d.current_url and d.find_elements(By.LINK_TEXT, "Log out"))
    heads = driver.find_elements(By.TAG_NAME, "h3")
    print("login lands on: %s" % (heads[0].text if heads else driver.title))
    titles = [a.text for a in driver.find_element(By.ID, "sidemenu").find_elements(By.TAG_NAME, "a")]
    print("side menu: " + ", ".join(titles))
    for title, action in (("Information", "Info"), ("User Settings", "UserSettings"),
                          ("Network Setup", "PSettings_Net"), ("SIP Communications", "PSettings_SIP"),
                          ("Names and Numbers", "PSettings_Names"), ("Audio", "PSettings_Audio"),
                          ("Change Password", "Maint_ChangePwd"), ("Backup Configuration", "Maint_BackCfg"),
                          ("Restore Configuration", "Maint_RestCfg")):
        driver.get(base + "/qd7config?action=Maint_FWupd")
        wait.until(lambda d: d.find_elements(By.ID, "fname"))
        menu = driver.find_element(By.ID, "sidemenu")
        follow(driver, wait, menu.find_element(By.LINK_TEXT, title), action)
        print("link %s: %s" % (title, action))
        if action == "PSettings_Net":
            follow(driver, wait, driver.find_element(By.LINK_TEXT, "VLAN"), "PSettings_VLAN")
            print("link VLAN: PSettings_VLAN")
    return 0


def typed_dates(driver, wait, base, password, handshake):
    """A time typed on the Date and Time page after the clock passed midnight
    while the page was open (handshake files ".got" and ".go"); then, in each
    date format chosen on the regional page, the date 12/18/26 typed, and what
    the page and the regional page's date formats show."""
    log_in(driver, wait, base, password)
    follow(driver, wait, driver.find_element(By.LINK_TEXT, "User Settings"), "UserSettings")
    follow(driver, wait, driver.find_element(By.LINK_TEXT, "Date and Time"), "USettings_DateTime")
    print("shown: %s %s" % (value(driver, "user_time"), value(driver, "user_date")))
    open(handshake + ".got", "w").close()
    WebDriverWait(driver, 60).until(lambda d: os.path.exists(handshake + ".go"))
    type_into(driver, "user_time", "08:15:00")
    save_and_wait(driver, wait, "user_time")
    print("typed 08:15:00 after midnight: %s %s message '%s'" % (value(driver, "user_time"),
                                                                value(driver, "user_date"), message(driver)))
    for name, format in (("MDY", "%m-%d-%y"), ("DMY", "%d-%m-%y"), ("YMD", "%Y-%m-%d")):
        follow(driver, wait, driver.find_element(By.LINK_TEXT, "Regional Settings"), "USettings_Regional")
        Select(driver.find_element(By.NAME, "date_fmt")).select_by_value(format)
        save_and_wait(driver, wait, "date_fmt")
        follow(driver, wait, driver.find_element(By.LINK_TEXT, "Date and Time"), "USettings_DateTime")
        type_into(driver, "user_date", "12/18/26")
        save_and_wait(driver, wait, "user_date")
        shown = value(driver, "user_date")
        follow(driver, wait, driver.find_element(By.LINK_TEXT, "Regional Settings"), "USettings_Regional")
        entry = Select(driver.find_element(By.NAME, "date_fmt")).first_selected_option.text
        print("%s: typed 12/18/26: page %s, display %s" % (name, shown, entry))
    return 0


def typed_fields(driver, wait, base, password):
    log_in(driver, wait, base, password)
    driver.find_element(By.LINK_TEXT, "Protected Settings").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "SIP Communications"))
    driver.find_element(By.LINK_TEXT, "SIP Communications").click()
    wait.until(lambda d: d.find_elements(By.NAME, "auth_password"))
    type_into(driver, "auth_password", "Tr0ub4dor&3-correct-horse")
    save_and_wait(driver, wait, "auth_password")
    print("sip saved: message '%s'" % message(driver))
    driver.find_element(By.LINK_TEXT, "Network Setup").click()
    wait.until(lambda d: d.find_elements(By.NAME, "stun_srv_ip"))
    type_into(driver, "stun_srv_ip", "stun.home-isp.example")
    save_and_wait(driver, wait, "stun_srv_ip")
    print("stun server: %s message '%s'" % (value(driver, "stun_srv_ip"), message(driver)))
    driver.find_element(By.LINK_TEXT, "Names and Numbers").click()
    wait.until(lambda d: d.find_elements(By.NAME, "redial_ext"))
    Select(driver.find_element(By.NAME, "normal_mode")).select_by_visible_text("Dial extension")
    type_into(driver, "redial_ext", "+49-30-1234-5678-90")
    save_and_wait(driver, wait, "redial_ext")
    print("redial extension: %s message '%s'" % (value(driver, "redial_ext"), message(driver)))
    driver.find_element(By.LINK_TEXT, "Network Setup").click()
    wait.until(lambda d: d.find_elements(By.LINK_TEXT, "VLAN"))
    driver.find_element(By.LINK_TEXT, "VLAN").click()
    wait.until(lambda d: d.find_elements(By.NAME, "mode"))
    Select(driver.find_element(By.NAME, "mode")).select_by_visible_text("On")
    type_into(driver, "id1", "4096")
    save_and_wait(driver, wait, "id1")
    print("vlan id1: %s message '%s'" % (value(driver, "id1"), message(driver)))
    return 0


def texts(driver, ids):
    """The shown text of each element by id, as "id=text" joined by blanks."""
    return " ".join("%s=%s" % (i, driver.find_element(By.ID, i).get_attribute("textContent").strip("\n"))
                    for i in ids)


def information(driver, wait, base, password):
    log_in(driver, wait, base, password)
    pages = (("Information", "Times", ("timezone", "sel_location", "power_on", "talk_time")),
             ("Communications", "Communications", ("PL", "P1", "tftp_addr", "config_file")),
             ("Manufacture", "Manufacture", ("mac_address", "sw_version", "hw_version")),
             ("Logs", "Current RTP status", ()),
             ("RTP history", "RTP history", ()))
    for link, heading, ids in pages:
        driver.find_element(By.LINK_TEXT, link).click()
        wait.until(lambda d: d.find_elements(By.XPATH, "//h2[text()='%s']" % heading))
        print("page %s: %s" % (heading, texts(driver, ids)))
    print("history records: %d" % len(driver.find_elements(By.CLASS_NAME, "rtpinfo")))
    driver.find_element(By.ID, "Clear").click()
    wait.until(lambda d: d.find_elements(By.ID, "noRTPinfo"))
    print("history cleared: %d records" % len(driver.find_elements(By.CLASS_NAME, "rtpinfo")))
    driver.find_element(By.LINK_TEXT, "Information").click()
    wait.until(lambda d: d.current_url.endswith("action=Info") and d.find_elements(By.TAG_NAME, "h2"))
    print("information again: " + driver.find_element(By.TAG_NAME, "h2").text)
    return 0


# Every page of the site that a logged-in user can show, by its action.
SITE_PAGES = ("main", "Info_Times", "Info_Comm", "Info_Manuf", "Info_Logs_RTPcurr", "Info_Logs_RTPhist",
              "UserSettings", "USettings_General", "USettings_DateTime", "USettings_Audio", "USettings_Regional",
              "USettings_Restart", "USettings_FD", "PSettings", "PSettings_Net", "PSettings_VLAN", "PSettings_SIP",
              "PSettings_Names", "PSettings_Audio", "PSettings_Maint", "Maint_ChangePwd", "Maint_FWupd",
              "Maint_BackCfg", "Maint_RestCfg")
# The pages whose log-out links are followed one by one: those whose template has
# a link of its own, and one page of each section for the side menu's link.
FOLLOWED_PAGES = ("main", "Info_Times", "Info_Comm", "Info_Manuf", "Info_Logs_RTPcurr", "Info_Logs_RTPhist",
                  "UserSettings", "PSettings", "PSettings_Maint", "Maint_FWupd")


def log_out_links(driver, wait, base, action):
    driver.get(base + "/qd7config?action=" + action)
    wait.until(lambda d: ("action=" + action) in d.current_url and d.find_elements(By.ID, "content"))
    return driver.find_elements(By.LINK_TEXT, "Log out")


def logouts(driver, wait, base, password):
    """Every page's log-out links lead to the log-out action; on the followed
    pages each link is clicked, from a fresh login, and ends on the log-out page,
    whose link leads to the login page."""
    log_in(driver, wait, base, password)
    target = base + "/qd7config?action=Logout"
    for action in SITE_PAGES:
        hrefs = [a.get_attribute("href") for a in log_out_links(driver, wait, base, action)]
        print("page %s: %d log-out links" % (action, len(hrefs)))
        if not hrefs or any(h != target for h in hrefs):
            print("log-out links of %s: %s" % (action, ", ".join(hrefs)))
            return 1
    driver.find_element(By.LINK_TEXT, "Log out").click()
    wait.until(lambda d: "You are logged out." in d.page_source)
    driver.find_element(By.ID, "relogin").click()
    wait.until(lambda d: d.find_elements(By.ID, "login"))
    followed = 0
    for action in FOLLOWED_PAGES:
        count = None
        index = 0
        while count is None or index < count:
            # From the login page; the site then shows the section seen last,
            # which may be a page without the side menu, but never one without
            # a way out.
            driver.find_element(By.ID, "password").send_keys(password)
            driver.find_element(By.ID, "Login").click()
            wait.until(lambda d: d.find_elements(By.LINK_TEXT, "Log out"))
            links = log_out_links(driver, wait, base, action)
            count = len(links)
            links[index].click()
            # Only the log-out page says so, and it has ended the session.
            wait.until(lambda d: "You are logged out." in d.page_source)
            driver.find_element(By.ID, "relogin").click()
            wait.until(lambda d: d.find_elements(By.ID, "login"))
            print("logged out by %s link %d: login page" % (action, index + 1))
            index += 1
            followed += 1
    print("log-out links followed: %d" % followed)
    return 0


def main():
    base, password = sys.argv[1], sys.argv[2]
    scenario = sys.argv[3] if len(sys.argv) > 3 else "login"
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
        if scenario == "user-settings":
            return user_settings(driver, wait, base, password)
        if scenario == "date-time":
            return date_time(driver, wait, base, password, sys.argv[4])
        if scenario == "firmware-links":
            return firmware_links(driver, wait, base, password)
        if scenario == "typed-dates":
            return typed_dates(driver, wait, base, password, sys.argv[4])
        if scenario == "typed-fields":
            return typed_fields(driver, wait, base, password)
        if scenario == "custom-ring":
            return custom_ring(driver, wait, base, password)
        if scenario == "information":
            return information(driver, wait, base, password)
        if scenario == "logouts":
            return logouts(driver, wait, base, password)
        if scenario == "protected-settings":
            return protected_settings(driver, wait, base, password)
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
