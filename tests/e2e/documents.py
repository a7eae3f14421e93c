"""LibreOffice-written spreadsheets and text documents for the end-to-end tests, made from flat XML
documents, and the damage done to them."""
import base64
import os
import random
import struct
import subprocess
import zipfile
import zlib

NAMESPACES = (
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
    'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
    'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
    'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
    'xmlns:dc="http://purl.org/dc/elements/1.1/" '
    'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" '
    'xmlns:xlink="http://www.w3.org/1999/xlink"')
WORDS = ('alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota', 'kappa',
         'lambda', 'mu', 'nu', 'xi', 'omicron', 'pi', 'rho', 'sigma', 'tau', 'upsilon')


def _row(index, rng):
    return ('<table:table-row>'
            f'<table:table-cell office:value-type="string"><text:p>Item {index}</text:p>'
            '</table:table-cell>'
            f'<table:table-cell office:value-type="float" office:value="{rng.randint(1, 99999)}">'
            '<text:p>0</text:p></table:table-cell>'
            f'<table:table-cell office:value-type="string"><text:p>note {rng.random():.6f}'
            '</text:p></table:table-cell></table:table-row>')


def png(width, height, seed):
    """A PNG of noise, which does not compress."""
    rng = random.Random(seed)
    raw = b''.join(b'\x00' + bytes(rng.getrandbits(8) for _ in range(width * 3))
                   for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw))
            + chunk(b'IEND', b''))


def flat_document(sheets, picture=None):
    """sheets: [(name, rows)]"""
    rng = random.Random(len(sheets) * 1000 + sum(rows for _, rows in sheets))
    parts = []
    for number, (name, rows) in enumerate(sheets):
        shapes = ''
        if picture is not None and number == 0:
            shapes = ('<table:shapes><draw:frame draw:name="Picture" svg:width="6cm" '
                      'svg:height="6cm" svg:x="12cm" svg:y="1cm"><draw:image><office:binary-data>'
                      + base64.b64encode(picture).decode() +
                      '</office:binary-data></draw:image></draw:frame></table:shapes>')
        body = ''.join(_row(i + 1, rng) for i in range(rows))
        parts.append(f'<table:table table:name="{name}">{shapes}{body}</table:table>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<office:document {NAMESPACES} office:version="1.3" '
            'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
            '<office:body><office:spreadsheet>' + ''.join(parts) +
            '</office:spreadsheet></office:body></office:document>')


def _words(rng, count):
    return ' '.join(rng.choice(WORDS) for _ in range(count))


def varied_spreadsheet(rows):
    """A flat spreadsheet whose cells hold all that a sheet can hold, and nothing: numbers, texts,
    formulas (one with an empty result), dates, booleans, repeated values, merged cells with
    hidden content, comments with and without a value, formatted empty cells, empty rows."""
    rng = random.Random(rows)
    body = []
    for i in range(1, rows + 1):
        kind = i % 6
        if kind == 0:
            body.append('<table:table-row><table:table-cell/></table:table-row>')
            continue
        cells = [f'<table:table-cell office:value-type="float" office:value="{i}"><text:p>{i}'
                 '</text:p></table:table-cell>',
                 f'<table:table-cell office:value-type="string"><text:p>{_words(rng, 3)}'
                 '</text:p></table:table-cell>']
        if kind == 1:
            cells.append(f'<table:table-cell table:formula="of:=[.A{i}]*2" '
                         f'office:value-type="float" office:value="{2 * i}"><text:p>{2 * i}'
                         '</text:p></table:table-cell>'
                         '<table:table-cell table:formula="of:=&quot;&quot;" '
                         'office:value-type="string" office:string-value=""><text:p/>'
                         '</table:table-cell>')
        elif kind == 2:
            cells.append('<table:table-cell table:style-name="ce1" '
                         'table:number-columns-repeated="3"/><table:table-cell '
                         'office:value-type="float" office:value="7" '
                         'table:number-columns-repeated="4"><text:p>7</text:p></table:table-cell>')
        elif kind == 3:
            cells.append('<table:table-cell table:number-columns-spanned="2" '
                         'office:value-type="string"><text:p>merged</text:p></table:table-cell>'
                         '<table:covered-table-cell office:value-type="float" office:value="1">'
                         '<text:p>1</text:p></table:covered-table-cell>')
        elif kind == 4:
            cells.append('<table:table-cell><office:annotation><text:p>a comment alone</text:p>'
                         '</office:annotation></table:table-cell><table:table-cell '
                         'office:value-type="boolean" office:boolean-value="true"><text:p>TRUE'
                         '</text:p></table:table-cell>')
        else:
            cells.append('<table:table-cell office:value-type="date" '
                         'office:date-value="2024-03-04"><text:p>03/04/24</text:p>'
                         '</table:table-cell><table:table-cell office:value-type="string">'
                         '<text:p><text:s/></text:p></table:table-cell>')
        body.append('<table:table-row>' + ''.join(cells) + '</table:table-row>')
    styles = ('<office:automatic-styles><style:style style:name="ce1" style:family="table-cell">'
              '<style:table-cell-properties fo:background-color="#ffff00"/></style:style>'
              '</office:automatic-styles>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<office:document {NAMESPACES} office:version="1.3" '
            'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">' + styles +
            '<office:body><office:spreadsheet><table:table table:name="Varied">' +
            ''.join(body) + '</table:table><table:table table:name="Small"><table:table-row>'
            '<table:table-cell office:value-type="string"><text:p>end</text:p>'
            '</table:table-cell></table:table-row></table:table>'
            '</office:spreadsheet></office:body></office:document>')


def text_document(groups):
    """A flat text document of `groups` times a heading, paragraphs of words, empty ones, lists
    with empty items, a table and a footnote, under a header and a footer. (No comments: the
    LibreOffice of Debian 12's backports aborts when it loads a text document with a comment
    hidden over UNO.)"""
    rng = random.Random(groups)
    body = []
    for i in range(groups):
        body.append(f'<text:h text:outline-level="1">Part {i}</text:h>'
                    f'<text:p>{_words(rng, 12)}</text:p><text:p/><text:p><text:s/></text:p>'
                    f'<text:list text:style-name="Bullets"><text:list-item><text:p>'
                    f'{_words(rng, 3)}</text:p></text:list-item><text:list-item><text:p/>'
                    '</text:list-item></text:list><text:list text:style-name="Numbers">'
                    '<text:list-item><text:p/><text:p/></text:list-item></text:list>')
        if i % 5 == 0:
            body.append(f'<table:table table:name="T{i}"><table:table-column '
                        'table:number-columns-repeated="2"/><table:table-row><table:table-cell '
                        f'office:value-type="string"><text:p>{_words(rng, 2)}</text:p>'
                        '</table:table-cell><table:table-cell><text:p/></table:table-cell>'
                        '</table:table-row></table:table>'
                        f'<text:p>{_words(rng, 4)}<text:note text:note-class="footnote">'
                        '<text:note-citation>1</text:note-citation><text:note-body><text:p>'
                        f'{_words(rng, 4)}</text:p></text:note-body></text:note></text:p>')
    styles = ('<office:styles><text:list-style style:name="Bullets"><text:list-level-style-bullet '
              'text:level="1" text:bullet-char="*"/></text:list-style><text:list-style '
              'style:name="Numbers"><text:list-level-style-number text:level="1" '
              'style:num-format="1"/></text:list-style></office:styles><office:master-styles>'
              '<style:master-page style:name="Standard"><style:header><text:p>Header</text:p>'
              '</style:header><style:footer><text:p>Footer</text:p><text:p/></style:footer>'
              '</style:master-page></office:master-styles>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<office:document {NAMESPACES} office:version="1.3" '
            'office:mimetype="application/vnd.oasis.opendocument.text">' + styles +
            '<office:body><office:text>' + ''.join(body) +
            '</office:text></office:body></office:document>')


def convert_documents(folder, flats):
    """flats: {name: (flat XML, 'ods' or 'odt')}. Writes folder/<name>.<extension> with
    LibreOffice, one soffice run per extension; documents made earlier are kept. Returns the paths
    of the documents that exist afterwards."""
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for extension in sorted({extension for _, extension in flats.values()}):
        todo = []
        for name, (xml, ext) in flats.items():
            if ext != extension:
                continue
            paths[name] = os.path.join(folder, f'{name}.{ext}')
            if os.path.exists(paths[name]):
                continue
            flat = os.path.join(folder, f'{name}.f{ext}')
            with open(flat, 'w', encoding='utf-8') as f:
                f.write(xml)
            todo.append(flat)
        if todo:
            profile = 'file://' + os.path.join(folder, 'profile')
            subprocess.run(['soffice', f'-env:UserInstallation={profile}', '--headless',
                            '--convert-to', extension, '--outdir', folder] + todo,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
            for flat in todo:
                os.remove(flat)
    return {name: path for name, path in paths.items() if os.path.exists(path)}


def make_documents(folder, specs):
    """specs: {name: (sheets, picture or None)}. Writes folder/<name>.ods with LibreOffice, in one
    soffice run; documents made earlier are kept."""
    paths = convert_documents(folder, {name: (flat_document(sheets, picture), 'ods')
                                       for name, (sheets, picture) in specs.items()})
    missing = set(specs) - set(paths)
    if missing:
        raise RuntimeError(f'LibreOffice did not write {sorted(missing)}')
    return paths


def statistic(path, name):
    """The figure `name` (cell-count, paragraph-count ...) of the document's meta.xml, or None."""
    import re
    with zipfile.ZipFile(path) as z:
        meta = z.read('meta.xml').decode('utf-8')
    found = re.search(r'<meta:document-statistic[^>]*\bmeta:' + name + r'="(\d+)"', meta)
    return int(found.group(1)) if found else None


def content_cut_at_its_end(path, out):
    """A copy of the document whose content.xml ends right after the last element of its body:
    only end tags are missing, so the completion gives back all of the content."""
    import re
    with zipfile.ZipFile(path) as z, zipfile.ZipFile(out, 'w') as w:
        for info in z.infolist():
            data = z.read(info)
            if info.filename == 'content.xml':
                data = data[:re.search(rb'</office:(spreadsheet|text)>', data).start()]
            w.writestr(info, data)


def member_data_range(path, member):
    """(start, end) of a member's stored or compressed bytes in the file."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(member)
    with open(path, 'rb') as f:
        f.seek(info.header_offset)
        header = f.read(30)
    name_length, extra_length = struct.unpack('<HH', header[26:30])
    start = info.header_offset + 30 + name_length + extra_length
    return start, start + info.compress_size


def damaged(data, kind, path):
    """The bytes of the document at `path` (read as `data`) with one kind of damage."""
    if kind.startswith('trunc'):
        return data[:len(data) * int(kind[5:]) // 100]
    if kind == 'cd-zeroed':
        with zipfile.ZipFile(path) as z:
            first = min(i.header_offset for i in z.infolist())
        directory = data.rfind(b'PK\x05\x06')
        offset = struct.unpack('<I', data[directory + 16:directory + 20])[0] + first
        return data[:offset] + bytes(len(data) - offset)
    if kind.startswith('zero'):
        size = int(kind[4:-1]) * 1024 if kind.endswith('k') else int(kind[4:])
        start, end = member_data_range(path, 'content.xml')
        at = start + (end - start) // 2 - size // 2
        return data[:at] + bytes(size) + data[at + size:]
    raise ValueError(kind)


def decoded_prefix_length(original_path, damaged_data):
    """How many leading bytes of content.xml a reader gets from the damaged bytes before they
    differ from the original's: the point where the damage begins, in the decoded content."""
    with zipfile.ZipFile(original_path) as z:
        content = z.read('content.xml')
    start, end = member_data_range(original_path, 'content.xml')
    compressed = damaged_data[start:end]
    inflater = zlib.decompressobj(-15)
    decoded = b''
    for i in range(0, len(compressed), 4096):
        try:
            decoded += inflater.decompress(compressed[i:i + 4096])
        except zlib.error:
            break
    same = 0
    limit = min(len(decoded), len(content))
    while same < limit and decoded[same] == content[same]:
        same += 1
    return content, same


def rows_before(content, offset):
    """Per sheet of a spreadsheet's content.xml, in order: (name, complete rows ending at or
    before `offset`, whether the sheet starts before it)."""
    import re
    sheets = []
    for table in re.finditer(rb'<table:table [^>]*table:name="([^"]*)"', content):
        sheets.append([table.group(1).decode(), 0, table.start() < offset, table.start()])
    for row_end in re.finditer(rb'</table:table-row>', content):
        owner = [s for s in sheets if s[3] < row_end.start()]
        if owner and row_end.end() <= offset:
            owner[-1][1] += 1
    return [(name, rows, started) for name, rows, started, _ in sheets]
