"""LibreOffice-written spreadsheets and text documents for the end-to-end tests, made from flat XML
documents, and the damage done to them."""
import base64
import ctypes
import hashlib
import io
import os
import re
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


def member_data_range(source, member):
    """(start, end) of a member's stored or compressed bytes in the file (a path, or the bytes of
    a container)."""
    data = source if isinstance(source, bytes) else None
    if data is None:
        with open(source, 'rb') as f:
            data = f.read()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo(member)
    header = data[info.header_offset:info.header_offset + 30]
    name_length, extra_length = struct.unpack('<HH', header[26:30])
    start = info.header_offset + 30 + name_length + extra_length
    return start, start + info.compress_size


def index_offset(data, path):
    """Where the central directory of the document at `path` (read as `data`) begins."""
    with zipfile.ZipFile(path) as z:
        first = min(i.header_offset for i in z.infolist())
    directory = data.rfind(b'PK\x05\x06')
    return struct.unpack('<I', data[directory + 16:directory + 20])[0] + first


def header_offset(path, member):
    with zipfile.ZipFile(path) as z:
        return z.getinfo(member).header_offset


def damaged(data, kind, path, member='content.xml'):
    """The bytes of the document at `path` (read as `data`) with one kind of damage; the damage
    inside a member falls in the middle of `member`'s bytes. Kinds of local header damage name
    their member and end in '-cut' when the index is cut away as well: 'lhsig-content.xml' zeroes
    the header's signature, 'nameflip-styles.xml' flips the high bit of the first byte of its
    name."""
    if kind.startswith('trunc'):
        return data[:len(data) * int(kind[5:]) // 100]
    if kind == 'cd-zeroed':
        offset = index_offset(data, path)
        return data[:offset] + bytes(len(data) - offset)
    if kind.startswith(('lhsig-', 'nameflip-')):
        damage, member = kind.removesuffix('-cut').split('-', 1)
        at = header_offset(path, member)
        if damage == 'lhsig':
            data = data[:at] + bytes(4) + data[at + 4:]
        else:
            data = data[:at + 30] + bytes([data[at + 30] ^ 0x80]) + data[at + 31:]
        return data[:index_offset(data, path)] if kind.endswith('-cut') else data
    start, end = member_data_range(path, member)
    middle = start + (end - start) // 2
    if kind.startswith('zero'):
        size = int(kind[4:-1]) * 1024 if kind.endswith('k') else int(kind[4:])
        at = middle - size // 2
        return data[:at] + bytes(size) + data[at + size:]
    if kind == 'random1k':
        noise = random.Random(7)
        return data[:middle] + bytes(noise.getrandbits(8) for _ in range(1024)) + data[middle + 1024:]
    if kind == 'flip':
        return data[:middle] + bytes([data[middle] ^ 0x10]) + data[middle + 1:]
    raise ValueError(kind)


def _inflate_prefix(compressed, to_the_byte=False):
    """What raw inflate gives of `compressed` before its stream breaks off, in pieces of 4 KiB: the
    output of the piece in which it breaks is dropped, unless `to_the_byte`, when that piece is fed
    again byte by byte."""
    inflater = zlib.decompressobj(-15)
    decoded = b''
    for i in range(0, len(compressed), 4096):
        before = inflater.copy()
        try:
            decoded += inflater.decompress(compressed[i:i + 4096])
        except zlib.error:
            if to_the_byte:
                for byte in compressed[i:i + 4096]:
                    try:
                        decoded += before.decompress(bytes([byte]))
                    except zlib.error:
                        break
            break
    return decoded


def _same_prefix(a, b):
    same = 0
    limit = min(len(a), len(b))
    while same < limit and a[same] == b[same]:
        same += 1
    return same


def decoded_prefix_length(original_path, damaged_data):
    """How many leading bytes of content.xml a reader gets from the damaged bytes before they
    differ from the original's: the point where the damage begins, in the decoded content."""
    with zipfile.ZipFile(original_path) as z:
        content = z.read('content.xml')
    start, end = member_data_range(original_path, 'content.xml')
    return content, _same_prefix(_inflate_prefix(damaged_data[start:end]), content)


# Documents saved with a password, decrypted here as LibreOffice describes them in their manifest
# (with the cryptography package and libargon2), to tell where damage begins in their content.

def _encryption_attributes(manifest, member):
    entry = re.search(r'manifest:full-path="%s".*?</manifest:file-entry>' % re.escape(member),
                      manifest, re.S).group(0)
    return dict(re.findall(r'([\w:-]+)="([^"]*)"', entry))


def _key(attributes, password):
    start = hashlib.sha256(password.encode()).digest()
    salt = base64.b64decode(attributes['manifest:salt'])
    if 'argon2id' in attributes['manifest:key-derivation-name']:
        argon2 = ctypes.CDLL('libargon2.so.1')
        argon2.argon2id_hash_raw.argtypes = [ctypes.c_uint32] * 3 + [
            ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
            ctypes.c_size_t]
        key = ctypes.create_string_buffer(32)
        if argon2.argon2id_hash_raw(int(attributes['loext:argon2-iterations']),
                                    int(attributes['loext:argon2-memory']),
                                    int(attributes['loext:argon2-lanes']),
                                    start, len(start), salt, len(salt), key, 32) != 0:
            raise RuntimeError('argon2')
        return key.raw
    return hashlib.pbkdf2_hmac('sha1', start, salt,
                               int(attributes['manifest:iteration-count']), 32)


def _decrypted(attributes, key, data):
    """The deflated bytes in an encrypted member's (possibly damaged) data, as far as they go."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    iv = base64.b64decode(attributes['manifest:initialisation-vector'])
    if 'aes256-gcm' in attributes['manifest:algorithm-name']:
        # Counter mode from the counter after the one that encrypts the tag.
        counter = modes.CTR(iv + b'\0\0\0\2')
        return Cipher(algorithms.AES(key), counter).decryptor().update(data[len(iv):])
    whole = len(data) // 16 * 16
    return Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor().update(data[:whole])


def protected_decoded_prefix_length(original_path, damaged_data, password):
    """As decoded_prefix_length, for a document saved with a password: its content.xml is
    encrypted on its own, or lies in the encrypted package."""
    with zipfile.ZipFile(original_path) as z:
        manifest = z.read('META-INF/manifest.xml').decode()
        member = 'encrypted-package' if 'encrypted-package' in z.namelist() else 'content.xml'
        stored = z.read(member)
    attributes = _encryption_attributes(manifest, member)
    key = _key(attributes, password)
    start, end = member_data_range(original_path, member)
    original = _inflate_prefix(_decrypted(attributes, key, stored))
    damaged_plain = _inflate_prefix(_decrypted(attributes, key, damaged_data[start:end]),
                                    to_the_byte=True)
    if member == 'content.xml':
        return original, _same_prefix(damaged_plain, original)
    with zipfile.ZipFile(io.BytesIO(original)) as inner:
        content = inner.read('content.xml')
    start, end = member_data_range(original, 'content.xml')
    return content, _same_prefix(_inflate_prefix(damaged_plain[start:end], to_the_byte=True), content)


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
