"""Helpers of the page tests that drive the main page's own services: a start that
has run its start-up to the end, the core modules as `core` in the page, the tab
logs, and keys pressed as the user presses them."""

ENTER, ESCAPE = "\ue007", "\ue00c"

# Every core module's exports as `core` in the page (the modules main.js uses).
IMPORT_CORE = """
const names = ['page-state', 'text', 'shell', 'logs', 'dialogs', 'drives', 'recent-files', 'drops',
               'diagnostic-report'];
const modules = await Promise.all(names.map((name) => import(`./${name}.mjs`)));
window.core = Object.assign({}, ...modules);
"""

# The lines of a log area: [class, text].
LOG = "Array.from(document.getElementById(args[0]).children).map((line) => [line.className, line.textContent])"


def boot(page, fake, storage=None, lang="de"):
    """A page in `lang` whose start-up has run to its end (three drive lists loaded)."""
    page.start(storage=dict({"language": lang}, **(storage or {})))
    fake.wait_call("set_menu_language")
    page.advance(100)
    fake.wait_until(lambda: len(fake.calls("list_disks")) >= 3, what="the start-up's three drive lists")
    page.wait_for("['burn-log', 'backup-log', 'diagnose-log'].every((id) =>"
                  " document.getElementById(id).children.length >= 2)")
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




CHOOSE_DRIVE = """const select = document.getElementById(args[0]);
const option = Array.from(select.options).find((o) => (o.value ? JSON.parse(o.value).id : '') === args[1]);
select.value = option.value;
select.dispatchEvent(new Event('change'));"""


def choose_drive(page, select_id, disk_id):
    """Chooses the drive `disk_id` ("" for the placeholder) in a drive list, as the user does."""
    page.run(CHOOSE_DRIVE, select_id, disk_id)


def answer_password(page, text):
    """Answers the page's password dialog with `text` (None cancels it, "" confirms
    an empty field); gives the dialog's prompt."""
    page.wait_for("!document.getElementById('password-modal').classList.contains('hidden')")
    prompt = page.eval("document.getElementById('password-prompt').textContent")
    if text is not None and text:
        page.type("#password-input", text)
    page.click("#password-cancel-btn" if text is None else "#password-ok-btn")
    return prompt
