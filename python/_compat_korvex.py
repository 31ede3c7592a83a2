"""Name mappings between Python 2 and Python 3 standard modules.

Readers of protocols 0 to 2 with fix_imports translate the (module, name)
pairs of Python 2 streams through NAME_MAPPING, else their module through
IMPORT_MAPPING. Writers of those protocols go the other way through
REVERSE_NAME_MAPPING, else REVERSE_IMPORT_MAPPING, so that a Python 2 reader
finds the object again.

Every reverse entry maps back to its key through the forward tables. A
Python 3 module that absorbed several Python 2 modules reverses to one of them,
with the names that came from the others listed one by one; a Python 3 module
that already existed under that name in Python 2 (io, pickle, collections,
subprocess) does not reverse at all.
"""

# Modules renamed one to one: the reverse is the exact inverse.
_RENAMED_MODULES = {
    '__builtin__': 'builtins',
    'copy_reg': 'copyreg',
    'Queue': 'queue',
    'SocketServer': 'socketserver',
    'ConfigParser': 'configparser',
    'repr': 'reprlib',
    'markupbase': '_markupbase',
    '_winreg': 'winreg',
    'thread': '_thread',
    'dummy_thread': '_dummy_thread',
    'httplib': 'http.client',
    'htmlentitydefs': 'html.entities',
    'HTMLParser': 'html.parser',
    'Cookie': 'http.cookies',
    'cookielib': 'http.cookiejar',
    'xmlrpclib': 'xmlrpc.client',
    'robotparser': 'urllib.robotparser',
    'test.test_support': 'test.support',
    'dbm': 'dbm.ndbm',
    'gdbm': 'dbm.gnu',
    'dbhash': 'dbm.bsd',
    'dumbdbm': 'dbm.dumb',
    '_abcoll': 'collections.abc',
    'Tkinter': 'tkinter',
    'Tkconstants': 'tkinter.constants',
    'Tix': 'tkinter.tix',
    'ttk': 'tkinter.ttk',
    'Tkdnd': 'tkinter.dnd',
    'Dialog': 'tkinter.dialog',
    'ScrolledText': 'tkinter.scrolledtext',
    'tkColorChooser': 'tkinter.colorchooser',
    'tkCommonDialog': 'tkinter.commondialog',
    'tkFont': 'tkinter.font',
    'tkMessageBox': 'tkinter.messagebox',
}

# Modules merged into a Python 3 module: (new module, canonical old module or
# None when the new module itself existed in Python 2, other old modules).
_MERGED_MODULES = [
    ('dbm', 'anydbm', ['whichdb']),
    ('urllib.request', 'urllib2', []),
    ('urllib.parse', 'urlparse', []),
    ('http.server', 'BaseHTTPServer', ['SimpleHTTPServer', 'CGIHTTPServer']),
    ('xmlrpc.server', 'SimpleXMLRPCServer', ['DocXMLRPCServer']),
    ('tkinter.filedialog', 'tkFileDialog', ['FileDialog']),
    ('tkinter.simpledialog', 'tkSimpleDialog', ['SimpleDialog']),
    ('io', None, ['StringIO', 'cStringIO']),
    ('pickle', None, ['cPickle']),
    ('collections', None, ['UserDict', 'UserList', 'UserString']),
    ('subprocess', None, ['commands']),
    ('xml.etree.ElementTree', None, ['xml.etree.cElementTree']),
    ('email.mime.text', None, ['email.MIMEText']),
    ('email.mime.multipart', None, ['email.MIMEMultipart']),
    ('email.mime.base', None, ['email.MIMEBase']),
    ('email.mime.nonmultipart', None, ['email.MIMENonMultipart']),
    ('email.mime.message', None, ['email.MIMEMessage']),
    ('email.mime.image', None, ['email.MIMEImage']),
    ('email.mime.audio', None, ['email.MIMEAudio']),
]

IMPORT_MAPPING = dict(_RENAMED_MODULES)
REVERSE_IMPORT_MAPPING = {new: old for old, new in _RENAMED_MODULES.items()}
for _new, _canonical, _others in _MERGED_MODULES:
    if _canonical is not None:
        IMPORT_MAPPING[_canonical] = _new
        REVERSE_IMPORT_MAPPING[_new] = _canonical
    for _old in _others:
        IMPORT_MAPPING[_old] = _new

# Names that moved on their own, (old module, old name) -> (new module, new name).
NAME_MAPPING = {
    ('__builtin__', 'xrange'): ('builtins', 'range'),
    ('__builtin__', 'unicode'): ('builtins', 'str'),
    ('__builtin__', 'basestring'): ('builtins', 'str'),
    ('__builtin__', 'long'): ('builtins', 'int'),
    ('__builtin__', 'unichr'): ('builtins', 'chr'),
    ('__builtin__', 'raw_input'): ('builtins', 'input'),
    ('__builtin__', 'reduce'): ('functools', 'reduce'),
    ('__builtin__', 'intern'): ('sys', 'intern'),
    ('itertools', 'izip'): ('builtins', 'zip'),
    ('itertools', 'imap'): ('builtins', 'map'),
    ('itertools', 'ifilter'): ('builtins', 'filter'),
    ('itertools', 'ifilterfalse'): ('itertools', 'filterfalse'),
    ('itertools', 'izip_longest'): ('itertools', 'zip_longest'),
    ('UserDict', 'IterableUserDict'): ('collections', 'UserDict'),
    ('_socket', 'fromfd'): ('socket', 'fromfd'),
    ('multiprocessing.process', 'Process'): ('multiprocessing.context', 'Process'),
    ('multiprocessing.forking', 'Popen'): ('multiprocessing.popen_fork', 'Popen'),
    ('urllib', 'quote'): ('urllib.parse', 'quote'),
    ('urllib', 'quote_plus'): ('urllib.parse', 'quote_plus'),
    ('urllib', 'unquote'): ('urllib.parse', 'unquote'),
    ('urllib', 'unquote_plus'): ('urllib.parse', 'unquote_plus'),
    ('urllib', 'urlencode'): ('urllib.parse', 'urlencode'),
    ('urllib', 'urlopen'): ('urllib.request', 'urlopen'),
    ('urllib', 'urlretrieve'): ('urllib.request', 'urlretrieve'),
    ('urllib', 'urlcleanup'): ('urllib.request', 'urlcleanup'),
    ('urllib', 'pathname2url'): ('urllib.request', 'pathname2url'),
    ('urllib', 'url2pathname'): ('urllib.request', 'url2pathname'),
    ('urllib', 'getproxies'): ('urllib.request', 'getproxies'),
    ('urllib', 'URLopener'): ('urllib.request', 'URLopener'),
    ('urllib', 'FancyURLopener'): ('urllib.request', 'FancyURLopener'),
    ('urllib', 'ContentTooShortError'): ('urllib.error', 'ContentTooShortError'),
    ('urllib2', 'URLError'): ('urllib.error', 'URLError'),
    ('urllib2', 'HTTPError'): ('urllib.error', 'HTTPError'),
}

# The exceptions module of Python 2 is gone; its classes live in builtins.
_EXCEPTIONS = (
    'ArithmeticError', 'AssertionError', 'AttributeError', 'BaseException',
    'BufferError', 'BytesWarning', 'DeprecationWarning', 'EOFError',
    'EnvironmentError', 'Exception', 'FloatingPointError', 'FutureWarning',
    'GeneratorExit', 'IOError', 'ImportError', 'ImportWarning',
    'IndentationError', 'IndexError', 'KeyError', 'KeyboardInterrupt',
    'LookupError', 'MemoryError', 'NameError', 'NotImplementedError',
    'OSError', 'OverflowError', 'PendingDeprecationWarning', 'ReferenceError',
    'RuntimeError', 'RuntimeWarning', 'StopIteration', 'SyntaxError',
    'SyntaxWarning', 'SystemError', 'SystemExit', 'TabError', 'TypeError',
    'UnboundLocalError', 'UnicodeDecodeError', 'UnicodeEncodeError',
    'UnicodeError', 'UnicodeTranslateError', 'UnicodeWarning', 'UserWarning',
    'ValueError', 'Warning', 'ZeroDivisionError',
)
for _name in _EXCEPTIONS:
    NAME_MAPPING[('exceptions', _name)] = ('builtins', _name)
NAME_MAPPING[('exceptions', 'StandardError')] = ('builtins', 'Exception')
NAME_MAPPING[('exceptions', 'WindowsError')] = ('builtins', 'OSError')

# The reverse of the single moves where the Python 2 name is the natural one;
# builtins.int stays __builtin__.int and the exceptions stay in __builtin__,
# where Python 2 has them too.
REVERSE_NAME_MAPPING = {
    ('builtins', 'range'): ('__builtin__', 'xrange'),
    ('builtins', 'str'): ('__builtin__', 'unicode'),
    ('builtins', 'chr'): ('__builtin__', 'unichr'),
    ('builtins', 'input'): ('__builtin__', 'raw_input'),
    ('functools', 'reduce'): ('__builtin__', 'reduce'),
    ('sys', 'intern'): ('__builtin__', 'intern'),
    ('builtins', 'zip'): ('itertools', 'izip'),
    ('builtins', 'map'): ('itertools', 'imap'),
    ('builtins', 'filter'): ('itertools', 'ifilter'),
    ('itertools', 'filterfalse'): ('itertools', 'ifilterfalse'),
    ('itertools', 'zip_longest'): ('itertools', 'izip_longest'),
    ('collections', 'UserDict'): ('UserDict', 'IterableUserDict'),
    ('collections', 'UserList'): ('UserList', 'UserList'),
    ('collections', 'UserString'): ('UserString', 'UserString'),
    ('multiprocessing.context', 'Process'): ('multiprocessing.process', 'Process'),
    ('multiprocessing.popen_fork', 'Popen'): ('multiprocessing.forking', 'Popen'),
    ('urllib.parse', 'quote'): ('urllib', 'quote'),
    ('urllib.parse', 'quote_plus'): ('urllib', 'quote_plus'),
    ('urllib.parse', 'unquote'): ('urllib', 'unquote'),
    ('urllib.parse', 'unquote_plus'): ('urllib', 'unquote_plus'),
    ('urllib.parse', 'urlencode'): ('urllib', 'urlencode'),
    ('urllib.request', 'urlretrieve'): ('urllib', 'urlretrieve'),
    ('urllib.request', 'urlcleanup'): ('urllib', 'urlcleanup'),
    ('urllib.request', 'pathname2url'): ('urllib', 'pathname2url'),
    ('urllib.request', 'url2pathname'): ('urllib', 'url2pathname'),
    ('urllib.request', 'getproxies'): ('urllib', 'getproxies'),
    ('urllib.request', 'URLopener'): ('urllib', 'URLopener'),
    ('urllib.request', 'FancyURLopener'): ('urllib', 'FancyURLopener'),
    ('urllib.error', 'ContentTooShortError'): ('urllib', 'ContentTooShortError'),
    ('urllib.error', 'URLError'): ('urllib2', 'URLError'),
    ('urllib.error', 'HTTPError'): ('urllib2', 'HTTPError'),
    ('dbm', 'whichdb'): ('whichdb', 'whichdb'),
    ('http.server', 'SimpleHTTPRequestHandler'): ('SimpleHTTPServer', 'SimpleHTTPRequestHandler'),
    ('http.server', 'CGIHTTPRequestHandler'): ('CGIHTTPServer', 'CGIHTTPRequestHandler'),
    ('xmlrpc.server', 'DocXMLRPCServer'): ('DocXMLRPCServer', 'DocXMLRPCServer'),
    ('xmlrpc.server', 'DocCGIXMLRPCRequestHandler'): ('DocXMLRPCServer', 'DocCGIXMLRPCRequestHandler'),
    ('xmlrpc.server', 'DocXMLRPCRequestHandler'): ('DocXMLRPCServer', 'DocXMLRPCRequestHandler'),
    ('xmlrpc.server', 'ServerHTMLDoc'): ('DocXMLRPCServer', 'ServerHTMLDoc'),
    ('xmlrpc.server', 'XMLRPCDocGenerator'): ('DocXMLRPCServer', 'XMLRPCDocGenerator'),
    ('tkinter.filedialog', 'FileDialog'): ('FileDialog', 'FileDialog'),
    ('tkinter.filedialog', 'LoadFileDialog'): ('FileDialog', 'LoadFileDialog'),
    ('tkinter.filedialog', 'SaveFileDialog'): ('FileDialog', 'SaveFileDialog'),
    ('tkinter.simpledialog', 'SimpleDialog'): ('SimpleDialog', 'SimpleDialog'),
}

# Each reversed pair is also listed forward, so that the two name tables are
# exact inverses where they overlap.
for _new, _old in REVERSE_NAME_MAPPING.items():
    NAME_MAPPING.setdefault(_old, _new)

del _new, _canonical, _others, _old, _name
