"""LibreOffice-written spreadsheets for the end-to-end tests, made from flat XML documents, and the
damage done to them."""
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
    'xmlns:xlink="http://www.w3.org/1999/xlink"')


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


def make_documents(folder, specs):
    """specs: {name: (sheets, picture or None)}. Writes folder/<name>.ods with LibreOffice, in one
    soffice run; documents made earlier are kept."""
    os.makedirs(folder, exist_ok=True)
    flats = []
    for name, (sheets, picture) in specs.items():
        if os.path.exists(os.path.join(folder, name + '.ods')):
            continue
        flat = os.path.join(folder, name + '.fods')
        with open(flat, 'w', encoding='utf-8') as f:
            f.write(flat_document(sheets, picture))
        flats.append(flat)
    if flats:
        profile = 'file://' + os.path.join(folder, 'profile')
        subprocess.run(['soffice', f'-env:UserInstallation={profile}', '--headless',
                        '--convert-to', 'ods', '--outdir', folder] + flats,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=900)
        for flat in flats:
            os.remove(flat)
    return {name: os.path.join(folder, name + '.ods') for name in specs}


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


def damaged(data, kind, path, member='content.xml'):
    """The bytes of the document at `path` (read as `data`) with one kind of damage; the damage
    inside a member falls in the middle of `member`'s bytes."""
    if kind.startswith('trunc'):
        return data[:len(data) * int(kind[5:]) // 100]
    if kind == 'cd-zeroed':
        with zipfile.ZipFile(path) as z:
            first = min(i.header_offset for i in z.infolist())
        directory = data.rfind(b'PK\x05\x06')
        offset = struct.unpack('<I', data[directory + 16:directory + 20])[0] + first
        return data[:offset] + bytes(len(data) - offset)
    start, end = member_data_range(path, member)
    middle = start + (end - start) // 2
    if kind == 'zero4k':
        at = middle - 2048
        return data[:at] + bytes(4096) + data[at + 4096:]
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
