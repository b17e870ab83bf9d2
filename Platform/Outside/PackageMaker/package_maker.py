#!/usr/bin/env python3
"""Signed deployment packages and encoded data files, for tests and demonstrations.

Writes the Open Packaging Conventions layout the orchestrator opens: content types, package and
part relationships, an XML signature that lists the parts with their digests and carries the
signing certificate, core properties with the package version, the signature manifest with
its CMS (".p7s") and/or raw RSA (".bin") signature, and opaque parts (DES-CBC over raw
deflate behind a "KVBHDR01" header). It can also make the broken forms the tests need, before
signing (the "broken" settings) or after it ("tamper").

It shares no code with the product: the ZIP comes from Python's zipfile, deflate from zlib,
digests from hashlib and every signature and cipher from the openssl command-line tool.

Usage:
  package_maker.py make --parts DIR --recipe RECIPE.json --out PACKAGE
  package_maker.py encode --in FILE --out FILE [--key HEX --iv HEX] [--version A.B.C.D]
                          [--record ID:HEX ...] [--end-length N] [--no-key] [--no-iv]

A recipe (every key optional):
  {
    "digest": "sha256" | "sha1",             digests of references and manifest (sha256)
    "certificate": "signer.pem", "key": "signer.key",   the signer; without one the XML
                                              signature carries no certificate and nothing
                                              is signed
    "p7s": true, "bin": false, "manifest": true,
    "version": "1.2.3.4", "created": "2026-01-01T00:00:00.0000000Z",   core properties
                                              (none: no part; the date in round-trip form)
    "parts": { "<part name>": {
        "contentType": "...",                an override in the content types
        "compress": true,                    deflated (true) or stored
        "listed": "both" | "signature" | "manifest" | "none",
        "itemName": "...",                   the archive item name (default: the part name)
        "encode": {"key": HEX, "iv": HEX, "version": "A.B.C.D"}   store it encoded
    } },
    "broken": {
        "referenceUri": {"<part name>": "<URI>"},   a reference's URI as written
        "digestMethod": "<URI>",                    every reference's algorithm
        "originRelationships": N,                   how many origin relationships (1)
        "relsDoctype": true,                        a DOCTYPE in "_rels/.rels"
        "omitCertificate": true,                    no X509Certificate element
        "certificateText": "<text>",                the X509Certificate element's text as written
        "certificateFirst": true,                   the key information before SignedInfo
        "p7sContent": "<text>",                     CMS content other than the digest
        "p7sSigner": {"certificate": ..., "key": ...},
        "binKey": "<key file>",
        "manifestOmits": ["<part name>", ...]       parts left out of the manifest
    },
    "extraItems": [{"itemName": "...", "text": "...", "first": false}],   unsigned items
    "storedItems": ["<item name>", ...],       items written stored whatever their part says
                                              (the signature parts too)
    "signatureFiller": N,                      N empty elements in the XML signature before its
                                              key information, signed like the rest
    "tamper": [ {"item": "<item name>", "flip": OFFSET} | {"item": ..., "flipText": "<text>"} |
                {"item": ..., "text": "..."} |
                {"add": "<item name>", "text": "..."} | {"remove": "<item name>"} ]
  }
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from xml.sax.saxutils import escape, quoteattr

ORIGIN_TYPE = "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin"
SIGNATURE_TYPE = "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature"
CORE_TYPE = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties"
DIGEST_URIS = {"sha256": "http://www.w3.org/2001/04/xmlenc#sha256", "sha1": "http://www.w3.org/2000/09/xmldsig#sha1"}
SIGNATURE_METHODS = {"sha256": "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                     "sha1": "http://www.w3.org/2000/09/xmldsig#rsa-sha1"}
RELS_CONTENT_TYPE = "application/vnd.openxmlformats-package.relationships+xml"
CORE_CONTENT_TYPE = "application/vnd.openxmlformats-package.core-properties+xml"
DEFAULTS = {
    "rels": RELS_CONTENT_TYPE,
    "xml": "application/xml",
    "psdor": "application/vnd.openxmlformats-package.digital-signature-origin",
    "psdsxs": "application/vnd.openxmlformats-package.digital-signature-xmlsignature+xml",
    "p7s": "application/pkcs7-signature",
    "bin": "application/octet-stream",
}
ORIGIN_PART = "package/services/digital-signature/origin.psdor"
SIGNATURE_PART = "package/services/digital-signature/xml-signature/3f1c9a7e0b5d4e2c8a6f1b0d9e7c5a31.psdsxs"
BIN_SIGNATURE_DIR = "package/services/digital-signature/bin-signature/"
MANIFEST_PART = BIN_SIGNATURE_DIR + "KVSignatureManifest.xml"
P7S_PART = BIN_SIGNATURE_DIR + "KVExtendedSignature.p7s"
BIN_PART = BIN_SIGNATURE_DIR + "KVExtendedSignature.bin"
CORE_PART = "docProps/core.xml"
ENCODED_MAGIC = b"KVBHDR01"
XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def openssl(args, data=None):
    result = subprocess.run(["openssl"] + args, input=data, capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
    return result.stdout


def raw_deflate(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def header_record(record_id, value):
    return struct.pack("<hH", record_id, len(value)) + value


def version_bytes(text):
    numbers = [int(n) for n in text.split(".")]
    return struct.pack("<4i", *numbers)


def encode(content, key=None, iv=None, version=None, records=(), end_length=0):
    """An encoded data file: header records (key 102, IV 103, version -1, then `records`),
    the end record, and the DES-CBC ciphertext of the raw-deflated content."""
    key = key or "0123456789abcdef"
    iv = iv or "fedcba9876543210"
    header = bytearray(ENCODED_MAGIC)
    header += header_record(102, bytes.fromhex(key))
    header += header_record(103, bytes.fromhex(iv))
    if version is not None:
        header += header_record(-1, version_bytes(version))
    for record_id, value in records:
        header += header_record(record_id, value)
    header += struct.pack("<hH", 0, end_length)
    cipher = openssl(["enc", "-des-cbc", "-K", key, "-iv", iv, "-provider", "legacy", "-provider", "default"],
                     raw_deflate(content))
    return bytes(header) + cipher


class Package:
    def __init__(self, parts_dir, recipe):
        self.recipe = recipe
        self.broken = recipe.get("broken", {})
        self.algorithm = recipe.get("digest", "sha256")
        self.digest_uri = self.broken.get("digestMethod", DIGEST_URIS[self.algorithm])
        self.items = []  # [item name, bytes, compress], in archive order
        self.parts = {}  # part name -> options
        for root, _dirs, files in os.walk(parts_dir):
            for file_name in sorted(files):
                path = os.path.join(root, file_name)
                name = os.path.relpath(path, parts_dir).replace(os.sep, "/")
                self.parts[name] = dict(recipe.get("parts", {}).get(name, {}))
                with open(path, "rb") as f:
                    self.parts[name]["data"] = f.read()
        for name, options in recipe.get("parts", {}).items():
            if name not in self.parts:
                raise RuntimeError("recipe names part %s, which the parts folder lacks" % name)

    def digest(self, data):
        return base64.b64encode(hashlib.new(self.algorithm, data).digest()).decode()

    def add(self, item_name, data, compress=True):
        self.items.append([item_name, data, compress])

    def item(self, name, index=None):
        """The first item of that name; `index` (from item_index) saves the search."""
        if index is not None and name in index:
            return index[name]
        for item in self.items:
            if item[0] == name:
                return item
        raise RuntimeError("no item " + name)

    def item_index(self):
        """The first item of each name, for packages of many parts (a search per part is
        quadratic)."""
        index = {}
        for item in self.items:
            index.setdefault(item[0], item)
        return index

    def content_types(self, overrides):
        text = XML_DECLARATION + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        for extension, content_type in DEFAULTS.items():
            text += '<Default Extension=%s ContentType=%s/>' % (quoteattr(extension), quoteattr(content_type))
        for part_name, content_type in overrides:
            text += '<Override PartName=%s ContentType=%s/>' % (quoteattr("/" + part_name), quoteattr(content_type))
        return (text + "</Types>").encode()

    @staticmethod
    def relationships(entries, doctype=False):
        text = XML_DECLARATION
        if doctype:
            text += '<!DOCTYPE Relationships [<!ENTITY x "y">]>'
        text += '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        for index, (rel_type, target) in enumerate(entries):
            text += '<Relationship Id="rId%d" Type=%s Target=%s/>' % (index + 1, quoteattr(rel_type),
                                                                    quoteattr("/" + target))
        return (text + "</Relationships>").encode()

    def core_properties(self):
        created = self.recipe.get("created", "2026-01-01T00:00:00.0000000Z")
        text = (XML_DECLARATION +
                '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"'
                ' xmlns:dcterms="http://purl.org/dc/terms/"'
                ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
                '<dcterms:created xsi:type="dcterms:W3CDTF">%s</dcterms:created>'
                '<cp:version>%s</cp:version></cp:coreProperties>') % (escape(created), escape(self.recipe["version"]))
        return text.encode()

    def signature_xml(self, references, certificate_der):
        def reference(uri, data):
            return ('<Reference URI=%s><DigestMethod Algorithm=%s/><DigestValue>%s</DigestValue></Reference>'
                    % (quoteattr(uri), quoteattr(self.digest_uri), self.digest(data)))

        package_object = ('<Object Id="idPackageObject"><Manifest>' +
                          "".join(reference(uri, data) for uri, data in references) +
                          '</Manifest><SignatureProperties><SignatureProperty Id="idSignatureTime"'
                          ' Target="#SignatureIdValue"><SignatureTime'
                          ' xmlns="http://schemas.openxmlformats.org/package/2006/digital-signature">'
                          '<Format>YYYY-MM-DDThh:mm:ss.sTZD</Format><Value>2026-01-01T00:00:00Z</Value>'
                          '</SignatureTime></SignatureProperty></SignatureProperties></Object>')
        signed_info = ('<SignedInfo><CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
                       '<SignatureMethod Algorithm=%s/>' % quoteattr(SIGNATURE_METHODS[self.algorithm]) +
                       '<Reference URI="#idPackageObject" Type="http://www.w3.org/2000/09/xmldsig#Object">'
                       '<DigestMethod Algorithm=%s/><DigestValue>%s</DigestValue></Reference></SignedInfo>'
                       % (quoteattr(self.digest_uri), self.digest(package_object.encode())))
        signature_value = ""
        key_info = ""
        if certificate_der is not None:
            signature_value = base64.b64encode(
                openssl(["dgst", "-" + self.algorithm, "-sign", self.recipe["key"]], signed_info.encode())).decode()
            if not self.broken.get("omitCertificate"):
                certificate_text = self.broken.get("certificateText", base64.b64encode(certificate_der).decode())
                key_info = ('<KeyInfo><X509Data><X509Certificate>%s</X509Certificate></X509Data></KeyInfo>'
                            % escape(certificate_text))
        filler = "<f/>" * self.recipe.get("signatureFiller", 0)
        head = XML_DECLARATION + '<Signature Id="SignatureIdValue" xmlns="http://www.w3.org/2000/09/xmldsig#">'
        if self.broken.get("certificateFirst"):
            body = key_info + signed_info + '<SignatureValue>%s</SignatureValue>' % signature_value + filler
        else:
            body = signed_info + '<SignatureValue>%s</SignatureValue>' % signature_value + filler + key_info
        return (head + body + package_object + '</Signature>').encode()

    def build(self):
        recipe = self.recipe
        overrides = []
        package_relationships = [(ORIGIN_TYPE, ORIGIN_PART)] * self.broken.get("originRelationships", 1)
        listed = []  # (part name, item name) in order
        for name in sorted(self.parts):
            options = self.parts[name]
            data = options["data"]
            if "encode" in options:
                settings = options["encode"]
                data = encode(data, settings.get("key"), settings.get("iv"), settings.get("version"))
            item_name = options.get("itemName", name)
            self.add(item_name, data, options.get("compress", True))
            if "contentType" in options:
                overrides.append((item_name, options["contentType"]))
            listed.append((name, item_name, options.get("listed", "both")))
        if "version" in recipe:
            package_relationships.append((CORE_TYPE, CORE_PART))
            overrides.append((CORE_PART, CORE_CONTENT_TYPE))
            self.add(CORE_PART, self.core_properties())
            listed.append((CORE_PART, CORE_PART, "both"))
        self.add("_rels/.rels", self.relationships(package_relationships, self.broken.get("relsDoctype", False)))
        listed.append(("_rels/.rels", "_rels/.rels", "both"))
        self.add(ORIGIN_PART, b"")
        self.add("package/services/digital-signature/_rels/origin.psdor.rels",
                 self.relationships([(SIGNATURE_TYPE, SIGNATURE_PART)]))
        for extra in recipe.get("extraItems", []):
            item = [extra["itemName"], extra.get("text", "").encode(), True]
            if extra.get("first"):
                self.items.insert(0, item)
            else:
                self.items.append(item)

        certificate_der = None
        if "certificate" in recipe:
            certificate_der = openssl(["x509", "-in", recipe["certificate"], "-outform", "DER"])
        uris = self.broken.get("referenceUri", {})
        references = []
        index = self.item_index()
        override_types = dict(overrides)
        for name, item_name, how in listed:
            if how in ("both", "signature"):
                data = self.item(item_name, index)[1]
                content_type = override_types.get(item_name) or DEFAULTS.get(item_name.rsplit(".", 1)[-1],
                                                                               "application/octet-stream")
                references.append((uris.get(name, "/%s?ContentType=%s" % (item_name, content_type)), data))
        signature = self.signature_xml(references, certificate_der)
        self.add(SIGNATURE_PART, signature)

        if certificate_der is not None and recipe.get("manifest", True):
            omitted = set(self.broken.get("manifestOmits", []))
            manifest_entries = [(SIGNATURE_PART, signature)]
            manifest_entries += [(item_name, self.item(item_name, index)[1]) for name, item_name, how in listed
                                 if how in ("both", "manifest")]
            manifest = [XML_DECLARATION + "<signatureManifest>"]
            for item_name, data in manifest_entries:
                if item_name in omitted:
                    continue
                manifest.append('<reference uri=%s digest=%s digestAlgorithm=%s/>' % (
                    quoteattr("/" + item_name), quoteattr(self.digest(data)), quoteattr(self.digest_uri)))
            manifest = ("".join(manifest) + "</signatureManifest>").encode()
            self.add(MANIFEST_PART, manifest)
            if recipe.get("p7s", True):
                self.add(P7S_PART, self.cms_signature(manifest), False)
            if recipe.get("bin", False):
                key = self.broken.get("binKey", recipe["key"])
                self.add(BIN_PART, openssl(["dgst", "-" + self.algorithm, "-sign", key], manifest), False)

        overrides.sort()
        self.items.insert(0, ["[Content_Types].xml", self.content_types(overrides), True])
        self.apply_tampering()

    def cms_signature(self, manifest):
        content = self.broken.get("p7sContent")
        content = content.encode() if content is not None else hashlib.new(self.algorithm, manifest).digest()
        signer = self.broken.get("p7sSigner", {"certificate": self.recipe["certificate"], "key": self.recipe["key"]})
        with tempfile.NamedTemporaryFile() as f:
            f.write(content)
            f.flush()
            return openssl(["cms", "-sign", "-binary", "-nodetach", "-in", f.name, "-signer", signer["certificate"],
                            "-inkey", signer["key"], "-outform", "DER"])

    def apply_tampering(self):
        for step in self.recipe.get("tamper", []):
            if "add" in step:
                self.add(step["add"], step.get("text", "").encode())
            elif "remove" in step:
                self.items.remove(self.item(step["remove"]))
            elif "flip" in step or "flipText" in step:
                item = self.item(step["item"])
                data = bytearray(item[1])
                offset = step["flip"] if "flip" in step else data.find(step["flipText"].encode())
                if offset < 0:
                    raise RuntimeError("no %r in %s" % (step["flipText"], step["item"]))
                data[offset] ^= 0x01
                item[1] = bytes(data)
            else:
                self.item(step["item"])[1] = step["text"].encode()

    def write(self, out):
        stamp = (2026, 1, 1, 0, 0, 0)
        stored = set(self.recipe.get("storedItems", []))
        with zipfile.ZipFile(out, "w") as archive:
            for item_name, data, compress in self.items:
                info = zipfile.ZipInfo(item_name, stamp)
                compress = compress and item_name not in stored
                info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
                archive.writestr(info, data)


def make_package(parts_dir, recipe, out):
    package = Package(parts_dir, recipe)
    package.build()
    package.write(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("make")
    make.add_argument("--parts", required=True)
    make.add_argument("--recipe", required=True)
    make.add_argument("--out", required=True)
    enc = commands.add_parser("encode")
    enc.add_argument("--in", dest="input", required=True)
    enc.add_argument("--out", required=True)
    enc.add_argument("--key")
    enc.add_argument("--iv")
    enc.add_argument("--version")
    enc.add_argument("--record", action="append", default=[], help="ID:HEX, written after the standard records")
    enc.add_argument("--end-length", type=int, default=0)
    args = parser.parse_args(argv)
    if args.command == "make":
        with open(args.recipe) as f:
            recipe = json.load(f)
        make_package(args.parts, recipe, args.out)
    else:
        with open(args.input, "rb") as f:
            content = f.read()
        records = [(int(r.split(":")[0]), bytes.fromhex(r.split(":")[1])) for r in args.record]
        data = encode(content, args.key, args.iv, args.version, records, args.end_length)
        with open(args.out, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
