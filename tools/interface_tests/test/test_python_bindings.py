"""The Python binding of korvane_interfaces: classes, field checks and the C round trip."""

import array
import ctypes
import importlib
import unittest

from korvane_interfaces.msg import CanFrame, McCtrl, Rtk

TYPESUPPORTS = ('rosidl_typesupport_c', 'rosidl_typesupport_fastrtps_c',
                'rosidl_typesupport_introspection_c')

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

# PYFUNCTYPE: the conversions use the Python API, so the GIL stays held.
_CREATE = ctypes.PYFUNCTYPE(ctypes.c_void_p)
_DESTROY = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)
_FROM_PY = ctypes.PYFUNCTYPE(ctypes.c_bool, ctypes.py_object, ctypes.c_void_p)
_TO_PY = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)


class _TypeSupportHandle(ctypes.Structure):
    _fields_ = [('typesupport_identifier', ctypes.c_char_p), ('data', ctypes.c_void_p),
                ('func', ctypes.c_void_p)]


def _function(capsule, prototype):
    return prototype(_capsule_pointer(capsule, None))


def _binding(module, stem):
    """The capsules one extension module holds for a message."""
    return {kind: getattr(module, f'{kind}__msg__{stem}')
            for kind in ('create_ros_message', 'destroy_ros_message', 'convert_from_py',
                         'convert_to_py', 'type_support')}


def _through_c(msg, binding):
    """Converts msg into a fresh C struct and back to a new Python message."""
    ros_message = _function(binding['create_ros_message'], _CREATE)()
    try:
        if not _function(binding['convert_from_py'], _FROM_PY)(msg, ros_message):
            raise AssertionError('conversion to C failed without an exception')
        return _function(binding['convert_to_py'], _TO_PY)(ros_message)
    finally:
        _function(binding['destroy_ros_message'], _DESTROY)(ros_message)


def _samples():
    return [
        ('mc_ctrl', McCtrl(brake=1, gear=2, rpm=6000, angle=-12.5, angle_speed=1500, sweep=True)),
        ('can_frame', CanFrame(id=0x0CF11E05, data=bytes(range(0, 80, 10)), dlc=8)),
        ('can_frame', CanFrame(id=0x401, dlc=3)),
        ('can_frame', CanFrame(id=0x1FFFFFFF, data=[255] * 300, dlc=0)),
        ('rtk', Rtk(lat=30.52876543, lon=-114.35712348, head=87.25, speed=1.5,
                    p_quality=-2**31, h_quality=2**31 - 1)),
    ]


class Construction(unittest.TestCase):

    def test_defaults_are_zero_false_and_empty(self):
        cmd = McCtrl()
        self.assertEqual((0, 0, 0, 0.0, 0, False),
                         (cmd.brake, cmd.gear, cmd.rpm, cmd.angle, cmd.angle_speed, cmd.sweep))
        self.assertIs(False, cmd.sweep)
        self.assertIsInstance(cmd.angle, float)
        frame = CanFrame()
        self.assertEqual((0, 0), (frame.id, frame.dlc))
        self.assertEqual(array.array('B'), frame.data)
        fix = Rtk()
        self.assertEqual((0.0, 0.0, 0.0, 0.0, 0, 0),
                         (fix.lat, fix.lon, fix.head, fix.speed, fix.p_quality, fix.h_quality))

    def test_fields_come_in_definition_order(self):
        self.assertEqual(['brake', 'gear', 'rpm', 'angle', 'angle_speed', 'sweep'],
                         list(McCtrl.get_fields_and_field_types()))
        self.assertEqual({'id': 'uint32', 'data': 'sequence<uint8>', 'dlc': 'uint8'},
                         CanFrame.get_fields_and_field_types())

    def test_equality_and_repr(self):
        self.assertEqual(CanFrame(id=1, data=[1, 2], dlc=2), CanFrame(id=1, data=(1, 2), dlc=2))
        self.assertNotEqual(CanFrame(id=1, data=[1, 2]), CanFrame(id=1, data=[1, 3]))
        self.assertNotEqual(McCtrl(), Rtk())
        self.assertEqual('korvane_interfaces.msg.CanFrame(id=1025, data=array(\'B\', [0, 17]), '
                         'dlc=2)', repr(CanFrame(id=0x401, data=[0, 0x11], dlc=2)))

    def test_unknown_constructor_arguments_are_rejected(self):
        with self.assertRaisesRegex(TypeError, 'Invalid arguments.*speed'):
            McCtrl(speed=1)


class FieldChecks(unittest.TestCase):

    def test_values_of_the_wrong_type_are_rejected(self):
        cases = [
            (McCtrl, 'brake', '1'), (McCtrl, 'rpm', 1.0), (McCtrl, 'angle', 1),
            (McCtrl, 'sweep', 1), (McCtrl, 'sweep', None), (CanFrame, 'data', 'abc'),
            (CanFrame, 'data', [1.0]), (CanFrame, 'data', 7), (CanFrame, 'id', None),
            (Rtk, 'lat', '30.5'), (Rtk, 'p_quality', 4.0),
        ]
        for cls, field, value in cases:
            with self.subTest(cls=cls.__name__, field=field, value=value):
                msg = cls()
                with self.assertRaisesRegex(TypeError, f"'{field}' field"):
                    setattr(msg, field, value)
                with self.assertRaises(TypeError):
                    cls(**{field: value})

    def test_integers_out_of_range_are_rejected_and_the_bounds_accepted(self):
        cases = [
            (McCtrl, 'brake', 0, 255), (McCtrl, 'gear', 0, 255), (McCtrl, 'rpm', 0, 65535),
            (McCtrl, 'angle_speed', 0, 65535), (CanFrame, 'id', 0, 2**32 - 1),
            (CanFrame, 'dlc', 0, 255), (Rtk, 'p_quality', -2**31, 2**31 - 1),
            (Rtk, 'h_quality', -2**31, 2**31 - 1),
        ]
        for cls, field, low, high in cases:
            with self.subTest(cls=cls.__name__, field=field):
                msg = cls()
                for ok in (low, high):
                    setattr(msg, field, ok)
                    self.assertEqual(ok, getattr(msg, field))
                message = rf"'{field}' field .*\[{low}, {high}\]"
                for bad in (low - 1, high + 1):
                    with self.assertRaisesRegex(ValueError, message):
                        setattr(msg, field, bad)
                self.assertEqual(high, getattr(msg, field))

    def test_data_elements_must_be_bytes(self):
        frame = CanFrame()
        for bad in ([256], [-1], [0, 1, 300]):
            with self.subTest(value=bad), self.assertRaisesRegex(ValueError, r"\[0, 255\]"):
                frame.data = bad
        frame.data = b'\x00\xff'
        self.assertEqual(array.array('B', [0, 255]), frame.data)

    def test_float32_fields_reject_values_beyond_its_range(self):
        with self.assertRaisesRegex(ValueError, "'head' field"):
            Rtk(head=1e39)
        Rtk(head=float('inf'), lat=1e300)


class CRoundTrip(unittest.TestCase):

    def test_every_extension_module_converts_to_c_and_back_unchanged(self):
        for ts in TYPESUPPORTS:
            module = importlib.import_module(f'korvane_interfaces.korvane_interfaces_s__{ts}')
            for stem, msg in _samples():
                with self.subTest(typesupport=ts, msg=msg):
                    back = _through_c(msg, _binding(module, stem))
                    self.assertIsNot(msg, back)
                    self.assertEqual(msg, back)
                    self.assertEqual(type(msg), type(back))

    def test_each_module_holds_the_handle_of_its_type_support(self):
        for ts in TYPESUPPORTS:
            module = importlib.import_module(f'korvane_interfaces.korvane_interfaces_s__{ts}')
            for stem in ('mc_ctrl', 'can_frame', 'rtk'):
                with self.subTest(typesupport=ts, msg=stem):
                    pointer = _capsule_pointer(_binding(module, stem)['type_support'], None)
                    handle = _TypeSupportHandle.from_address(pointer)
                    self.assertEqual(ts.encode(), handle.typesupport_identifier)

    def test_message_classes_load_their_binding_through_the_dispatcher(self):
        meta = CanFrame.__class__
        meta.__import_type_support__()
        binding = {'create_ros_message': meta._CREATE_ROS_MESSAGE,
                   'destroy_ros_message': meta._DESTROY_ROS_MESSAGE,
                   'convert_from_py': meta._CONVERT_FROM_PY,
                   'convert_to_py': meta._CONVERT_TO_PY}
        frame = CanFrame(id=0x401, data=[0, 0x11, 0x22], dlc=3)
        self.assertEqual(frame, _through_c(frame, binding))
        handle = _TypeSupportHandle.from_address(_capsule_pointer(meta._TYPE_SUPPORT, None))
        self.assertEqual(b'rosidl_typesupport_c', handle.typesupport_identifier)

    def test_conversion_checks_what_the_setters_were_bypassed_for(self):
        module = importlib.import_module(
            'korvane_interfaces.korvane_interfaces_s__rosidl_typesupport_c')
        cmd = McCtrl()
        cmd._rpm = 70000
        with self.assertRaisesRegex(ValueError, "'rpm' field"):
            _through_c(cmd, _binding(module, 'mc_ctrl'))
        with self.assertRaisesRegex(TypeError, 'McCtrl'):
            _through_c(Rtk(), _binding(module, 'mc_ctrl'))


if __name__ == '__main__':
    unittest.main(verbosity=2)
