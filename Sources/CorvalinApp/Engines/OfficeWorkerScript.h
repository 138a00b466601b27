// SPDX-License-Identifier: GPL-3.0-or-later
// The office keeper: a small Python program, run by Debian's python3 with the UNO bridge, that
// starts one headless LibreOffice with its own profile folder, connects to it over a private UNO
// pipe, and then serves conversions on a Unix socket in that folder: one connection, one request
// line, one answer line. It stays up between documents (that is what keeps the office warm) and
// ends itself, with its office, after `idle` seconds without a request. OfficeEngine starts it in
// a session of its own and kills that whole session when a document overruns its time limit.
//
// Arguments: soffice.bin, profile folder, UNO pipe name, socket path, idle seconds, inbox, outbox,
// home (the office's HOME and TMPDIR).
// Request:  {"source": PATH, "output": PATH, "target": "pdf"|"docx"|..., "infilter": NAME?}
//           the source a file directly in the inbox, the output directly in the outbox
// Answer:   {"ok": true, "family": ...} or {"ok": false, "notConvertible": BOOL, "error": TEXT},
//           or {"ok": false, "via": FORMAT, ...} when the target is made from that format, which
//           the engine asks for first (a presentation's "docx" from its "pdf")
// Documents are opened hidden, read-only, with macros never run and links never updated; what
// they link to is never fetched (the profile, OfficeEngine.h).
#pragma once

#include <string_view>

namespace CorvalinApp {

inline constexpr std::string_view officeWorkerScript = R"PY(
import json, os, signal, subprocess, sys, time
import uno
from com.sun.star.beans import PropertyValue

import socket
soffice, profile, pipe_name, socket_path, idle = (sys.argv[1], sys.argv[2], sys.argv[3],
                                                  sys.argv[4], float(sys.argv[5]))
inbox, outbox, home = sys.argv[6], sys.argv[7], sys.argv[8]
os.environ["HOME"] = home
os.environ["TMPDIR"] = home

def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p

connection = None

def answer(obj):
    if connection is not None:
        try:
            connection.sendall((json.dumps(obj) + "\n").encode("utf-8"))
        except OSError:
            pass

def start_office():
    return subprocess.Popen(
        [soffice, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault",
         "--nolockcheck", "--nofirststartwizard",
         "-env:UserInstallation=" + uno.systemPathToFileUrl(profile),
         "-env:OSL_SOCKET_PATH=.",
         "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe_name],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

# The office program itself (its launcher script and splash starter would make pipes in /tmp),
# making its pipes in the working folder, the home (a short path: a socket's path has 107 bytes):
# the status 81 it ends with once it has made a new profile asks for a second start.
office = start_office()

local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
context = None
for _ in range(1200):
    try:
        context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe_name)
        break
    except Exception:
        if office.poll() == 81:
            office = start_office()
        elif office.poll() is not None:
            break
        time.sleep(0.1)
if context is None:
    office.kill()
    sys.exit(1)
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)

try:
    os.unlink(socket_path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(socket_path + ".new")
os.chmod(socket_path + ".new", 0o600)
server.listen(4)
os.rename(socket_path + ".new", socket_path)

FAMILIES = [
    ("web", "com.sun.star.text.WebDocument"),
    ("writer", "com.sun.star.text.TextDocument"),
    ("calc", "com.sun.star.sheet.SpreadsheetDocument"),
    ("impress", "com.sun.star.presentation.PresentationDocument"),
    ("draw", "com.sun.star.drawing.DrawingDocument"),
]

# (target, family) -> (filter, filter options)
FILTERS = {
    ("pdf", "writer"): ("writer_pdf_Export", None),
    ("pdf", "web"): ("writer_web_pdf_Export", None),
    ("pdf", "calc"): ("calc_pdf_Export", None),
    ("pdf", "impress"): ("impress_pdf_Export", None),
    ("pdf", "draw"): ("draw_pdf_Export", None),
    ("docx", "writer"): ("MS Word 2007 XML", None),
    ("odt", "writer"): ("writer8", None),
    ("rtf", "writer"): ("Rich Text Format", None),
    ("html", "writer"): ("HTML (StarWriter)", None),
    ("html", "calc"): ("HTML (StarCalc)", None),
    ("epub", "writer"): ("EPUB", None),
    ("txt", "writer"): ("Text (encoded)", "UTF8,LF"),
    ("txt", "calc"): ("Text - txt - csv (StarCalc)", "9,34,76,1"),
    ("csv", "calc"): ("Text - txt - csv (StarCalc)", "44,34,76,1"),
    ("xlsx", "calc"): ("Calc MS Excel 2007 XML", None),
    ("ods", "calc"): ("calc8", None),
    ("pptx", "impress"): ("Impress MS PowerPoint 2007 XML", None),
    ("odp", "impress"): ("impress8", None),
    ("odg", "draw"): ("draw8", None),
}

def shape_texts(shapes, texts):
    for i in range(shapes.getCount()):
        shape = shapes.getByIndex(i)
        if shape.supportsService("com.sun.star.drawing.GroupShape"):
            shape_texts(shape, texts)
        elif hasattr(shape, "getString"):
            text = shape.getString().strip()
            if text:
                texts.append(text)

def slide_text(doc, output):
    # The text of each slide or page in order, shape by shape; pages apart by a form feed, as the
    # text of a PDF.
    pages = doc.getDrawPages()
    parts = []
    for i in range(pages.getCount()):
        texts = []
        shape_texts(pages.getByIndex(i), texts)
        parts.append("\n".join(texts))
    with open(output, "x", encoding="utf-8", newline="\n") as out:
        out.write("\f".join(parts).replace("\r\n", "\n").replace("\r", "\n") + "\n")

# (target, family) -> how the office makes it when no one filter does: here (the text of each
# slide or page), or through another format that the engine converts first (the answer's "via"):
# a spreadsheet, a presentation or a drawing reaches Word as its printed pages, through a PDF, as a
# PDF becomes a Word document. (Calc's HTML opened in Writer would keep the sheets as tables, but
# the office ends while it opens or saves a table written by Calc.)
ROUTES = {
    ("txt", "impress"): slide_text,
    ("txt", "draw"): slide_text,
}
VIA = {
    ("docx", "calc"): "pdf",
    ("docx", "impress"): "pdf",
    ("docx", "draw"): "pdf",
}

NAMES = {"web": "a web page", "writer": "a text document", "calc": "a spreadsheet", "impress": "a presentation",
         "draw": "a drawing"}

def family_of(doc):
    for family, service in FAMILIES:
        if doc.supportsService(service):
            return family
    return None

import select

def read_line(conn):
    data = b""
    while not data.endswith(b"\n") and len(data) < 1 << 20:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace")

while True:
    ready, _, _ = select.select([server], [], [], idle)
    if not ready:
        break
    if office.poll() is not None:
        break
    connection, _ = server.accept()
    doc = None
    try:
        request = json.loads(read_line(connection))
        if (os.path.dirname(request["source"]) != inbox or
                os.path.dirname(request["output"]) != outbox):
            answer({"ok": False, "notConvertible": False,
                    "error": "the office converts only from its inbox into its outbox"})
            continue
        url = uno.systemPathToFileUrl(request["source"])
        load = [prop("Hidden", True), prop("ReadOnly", True), prop("UpdateDocMode", 0),
                prop("MacroExecutionMode", 0)]
        if request.get("infilter"):
            load.append(prop("FilterName", request["infilter"]))
        doc = desktop.loadComponentFromURL(url, "_blank", 0, tuple(load))
        if doc is None:
            answer({"ok": False, "notConvertible": False,
                    "error": "LibreOffice cannot open this file"})
            continue
        family = family_of(doc)
        route = ROUTES.get((request["target"], family))
        if route is not None:
            route(doc, request["output"])
            answer({"ok": True, "family": family})
            continue
        via = VIA.get((request["target"], family))
        if via is not None:
            answer({"ok": False, "notConvertible": False, "via": via, "family": family,
                    "error": "made through %s" % via})
            continue
        chosen = FILTERS.get((request["target"], family))
        if chosen is None:
            answer({"ok": False, "notConvertible": True,
                    "error": "LibreOffice cannot save %s as “%s”" % (
                        NAMES.get(family, "this document"), request["target"])})
            continue
        store = [prop("FilterName", chosen[0]), prop("Overwrite", False)]
        if chosen[1] is not None:
            store.append(prop("FilterOptions", chosen[1]))
        doc.storeToURL(uno.systemPathToFileUrl(request["output"]), tuple(store))
        if request["target"] in ("txt", "csv"):
            # Plain text without the byte-order mark LibreOffice puts before UTF-8.
            with open(request["output"], "r+b") as stored:
                data = stored.read()
                if data.startswith(b"\xef\xbb\xbf"):
                    stored.seek(0)
                    stored.write(data[3:])
                    stored.truncate()
        answer({"ok": True, "family": family})
    except Exception as error:
        message = getattr(error, "Message", "") or str(error) or type(error).__name__
        answer({"ok": False, "notConvertible": False, "error": message.strip().splitlines()[0]
                if message.strip() else type(error).__name__})
    finally:
        if doc is not None:
            try:
                doc.close(True)
            except Exception:
                pass
        try:
            connection.close()
        except OSError:
            pass
        connection = None

try:
    os.unlink(socket_path)
except OSError:
    pass

try:
    desktop.terminate()
except Exception:
    pass
try:
    office.wait(timeout=10)
except Exception:
    office.kill()
)PY";

}  // namespace CorvalinApp
