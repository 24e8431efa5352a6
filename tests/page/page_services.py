"""Helpers of the page tests that drive the main page's own services: a start that
has run its start-up to the end, the core modules as `core` in the page, the tab
logs, and keys pressed as the user presses them."""

ENTER, ESCAPE = "\ue007", "\ue00c"

# Every core module's exports as `core` in the page (the modules main.js uses), with
# the tabs' and the event router's: their state objects (burnState, backupState,
# diagnoseState, toolsState, forensicState, eventState) and exported functions.
IMPORT_CORE = """
const names = ['page-state', 'text', 'shell', 'logs', 'dialogs', 'drives', 'recent-files', 'drops',
               'diagnostic-report', 'write-tab', 'backup-tab', 'diagnose-tab', 'tools-tab', 'forensic-tab',
               'backend-events'];
const modules = await Promise.all(names.map((name) => import(`./${name}.mjs`)));
window.core = Object.assign({}, ...modules);
"""

# Everything the page keeps in its modules' state objects, as one value.
ALL_STATE = "[core.burnState, core.backupState, core.diagnoseState, core.toolsState, core.forensicState, core.eventState]"

# The lines of a log area: [class, text].
LOG = "Array.from(document.getElementById(args[0]).children).map((line) => [line.className, line.textContent])"


def boot(page, fake, storage=None, lang="de"):
    """A page in `lang` whose start-up has run to its end (three drive lists loaded)."""
    page.start(storage=dict({"language": lang}, **(storage or {})))
    fake.wait_call("set_menu_language")
    page.wait_timer(100)  # the start-up's pause
    page.advance(100)
    fake.wait_until(lambda: len(fake.calls("list_disks")) >= 3, what="the start-up's three drive lists")
    page.wait_for("['burn-log', 'backup-log', 'diagnose-log'].every((id) =>"
                  " document.getElementById(id).children.length >= 2)", what="the start-up's log lines")
    page.eval_async(IMPORT_CORE)


def log(page, log_id):
    return page.eval(LOG, log_id)


def logged(page, log_id, after=0):
    """The log's lines after the first `after`, without their time stamps."""
    return [[cls, text.split("] ", 1)[1]] for cls, text in log(page, log_id)[after:]]


def key(page, selector, value):
    """Gives the element the focus and presses a key there, as the user would."""
    page.eval("document.querySelector(args[0]).focus()", selector)
    page.driver.keys(("down", value), ("up", value))


# A choice in a drive list as the user makes it: args[0] the list's id, args[1] the
# drive's id ('' for the placeholder).
CHOOSE_DRIVE = """const select = document.getElementById(args[0]);
const option = Array.from(select.options).find((o) => (o.value ? JSON.parse(o.value).id : '') === args[1]);
select.value = option.value;
select.dispatchEvent(new Event('change'));"""

# A new value of a field or list, announced as the user's change: args[0] its id, args[1] the value.
SET_VALUE = """const element = document.getElementById(args[0]);
element.value = args[1];
element.dispatchEvent(new Event('change'));"""

SHOWN = "!document.getElementById(args[0]).classList.contains('hidden')"


DIALOG_NAMES = {"confirm-modal": "the confirmation dialog", "password-modal": "the password dialog"}


def wait_dialog(page, modal):
    """Waits until the in-page dialog (its id) shows; a failure names the dialog."""
    page.wait_for(SHOWN, modal, what=f"{DIALOG_NAMES.get(modal, modal)} ({modal}) to show")


# Watches where the next click lands: args[0] the element aimed at. window.__clickLanded
# becomes true (on the element) or false (beside it).
AIM_CLICK = """(() => {
  const aim = document.querySelector(args[0]);
  const probe = {};
  window.__clickProbe = probe;
  window.__clickLanded = null;
  document.addEventListener('click', (event) => {
    if (window.__clickProbe === probe) window.__clickLanded = aim.contains(event.target);
  }, { capture: true, once: true });
  return true;
})()"""


def click_landing(page, selector):
    """A real click on an enabled button that opens or answers an in-page dialog. On a
    busy machine the dialog can still move in, or the page's layout shift, when the
    click's point is computed, and the click lands beside the button, where it does
    nothing; such a click is made again, once it is known to have missed."""
    for _ in range(3):
        page.eval(AIM_CLICK, selector)
        page.click(selector)
        if page.wait_for("window.__clickLanded !== null && [window.__clickLanded]", what=f"the click on {selector}")[0]:
            return
    raise AssertionError(f"three clicks on {selector} landed beside it; {page.describe()}")


def answer_confirm(page, answer=True):
    """Answers the in-page confirmation dialog; gives its title, message and labels."""
    wait_dialog(page, "confirm-modal")
    seen = page.eval("['confirm-title', 'confirm-message', 'confirm-ok-btn', 'confirm-cancel-btn']"
                     ".map((id) => document.getElementById(id).textContent)")
    click_landing(page, "#confirm-ok-btn" if answer else "#confirm-cancel-btn")
    return seen


def answer_password(page, text):
    """Answers the in-page password dialog (None cancels it, "" leaves it empty);
    gives its prompt."""
    wait_dialog(page, "password-modal")
    prompt = page.eval("document.getElementById('password-prompt').textContent")
    if text is None:
        click_landing(page, "#password-cancel-btn")
        return prompt
    if text:
        page.type("#password-input", text)
    click_landing(page, "#password-ok-btn")
    return prompt


def open_modals(page):
    """Whether the confirmation and the password dialog are shown."""
    return page.eval("['confirm-modal', 'password-modal'].map((id) =>"
                     " !document.getElementById(id).classList.contains('hidden'))")
