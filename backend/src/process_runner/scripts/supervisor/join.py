"""Joins the supervisor's pieces into the one script the executable carries.

    python3 join.py OUTPUT     writes the joined script (the build runs this)

Order, fixed: head.py (line protocol, imports, shared helpers), every .py file of
modes/ by name, tail.py (the "command" mode, the MODES table, the process frame),
so each mode function is defined before the table names it. Each piece after the
head starts with a comment naming its file.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def pieces(folder=HERE):
    """The piece files in joining order, as paths relative to `folder`."""
    modes = sorted(name for name in os.listdir(os.path.join(folder, "modes")) if name.endswith(".py"))
    return ["head.py"] + ["modes/" + name for name in modes] + ["tail.py"]


def join(folder=HERE):
    texts = []
    for index, name in enumerate(pieces(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read().strip("\n") + "\n"
        texts.append(text if index == 0 else "# ---- %s\n%s" % (name, text))
    return "\n\n".join(texts)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: join.py OUTPUT")
    text = join()
    partial = argv[1] + ".tmp"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(partial, argv[1])


if __name__ == "__main__":
    main(sys.argv)
