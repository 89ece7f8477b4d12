"""A small X client of the tests' own: boxes on the root window through libxcb (ctypes)."""
import ctypes


class RootPen:
    """A small X client of the test's own (libxcb through ctypes) that fills boxes on the root window and
    waits until the server has drawn them."""

    class _Cookie(ctypes.Structure):
        _fields_ = [("sequence", ctypes.c_uint)]

    class _Iter(ctypes.Structure):
        _fields_ = [("data", ctypes.c_void_p), ("rem", ctypes.c_int), ("index", ctypes.c_int)]

    class _Rect(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int16), ("y", ctypes.c_int16), ("w", ctypes.c_uint16), ("h", ctypes.c_uint16)]

    _xcb = ctypes.CDLL("libxcb.so.1")
    _libc = ctypes.CDLL("libc.so.6")
    _xcb.xcb_connect.restype = ctypes.c_void_p
    _xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    _xcb.xcb_get_setup.restype = ctypes.c_void_p
    _xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
    _xcb.xcb_setup_roots_iterator.restype = _Iter
    _xcb.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
    _xcb.xcb_generate_id.restype = ctypes.c_uint32
    _xcb.xcb_generate_id.argtypes = [ctypes.c_void_p]
    for name, args in [("xcb_create_gc", [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                          ctypes.c_void_p]),
                       ("xcb_change_gc", [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]),
                       ("xcb_poly_fill_rectangle", [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                                    ctypes.c_void_p]),
                       ("xcb_get_input_focus", [ctypes.c_void_p])]:
        getattr(_xcb, name).restype = _Cookie
        getattr(_xcb, name).argtypes = args
    _xcb.xcb_get_input_focus_reply.restype = ctypes.c_void_p
    _xcb.xcb_get_input_focus_reply.argtypes = [ctypes.c_void_p, _Cookie, ctypes.c_void_p]
    _xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    _xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    _libc.free.argtypes = [ctypes.c_void_p]

    def __init__(self, display):
        self.c = self._xcb.xcb_connect(display.encode(), None)
        assert self._xcb.xcb_connection_has_error(self.c) == 0, f"cannot connect to {display}"
        screen = self._xcb.xcb_setup_roots_iterator(self._xcb.xcb_get_setup(self.c)).data
        self.root = ctypes.cast(screen, ctypes.POINTER(ctypes.c_uint32))[0]  # the first field of xcb_screen_t
        self.gc = self._xcb.xcb_generate_id(self.c)
        self._xcb.xcb_create_gc(self.c, self.gc, self.root, 0, None)

    def fill(self, *boxes):
        """Fills each (x, y, w, h, 0xRRGGBB) box."""
        for x, y, w, h, rgb in boxes:
            colour = ctypes.c_uint32(rgb)
            self._xcb.xcb_change_gc(self.c, self.gc, 4, ctypes.byref(colour))  # XCB_GC_FOREGROUND
            rect = self._Rect(x, y, w, h)
            self._xcb.xcb_poly_fill_rectangle(self.c, self.root, self.gc, 1, ctypes.byref(rect))
        self._libc.free(self._xcb.xcb_get_input_focus_reply(self.c, self._xcb.xcb_get_input_focus(self.c), None))

    def letter(self, x, y, rgb):
        """Something of the size of one typed letter at (x, y): an "E" of 7 x 11 pixels."""
        self.fill((x, y, 2, 11, rgb), (x, y, 7, 2, rgb), (x, y + 5, 6, 1, rgb), (x, y + 9, 7, 2, rgb))

    def close(self):
        self._xcb.xcb_disconnect(self.c)
