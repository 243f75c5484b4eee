'''BlueZ as python-dbusmock's bluez5 template plays it, with what the console's tests need on
top: LE devices that resolve their services on connecting, advertisement data, GATT services
and characteristics that keep what is written and answer reads, and the simulated peripherals
(an end device and a Shelly plug) that speak their provisioning exchanges over them.'''

import os
import sys
import time

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 (the template's own methods)

# The peripherals beside this file; no bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = bluez5.SYSTEM_BUS
IS_OBJECT_MANAGER = bluez5.IS_OBJECT_MANAGER

MOCK = bluez5.BLUEZ_MOCK_IFACE
DEVICE = bluez5.DEVICE_IFACE
ADAPTER = bluez5.ADAPTER_IFACE
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'


def load(mock, parameters):
    bluez5.load(mock, parameters)


def _manager():
    return mockobject.objects['/']


def _changed(obj, interface, values):
    obj.props[interface].update(values)
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [interface, values, []])


def _connect(device):
    if device.connect_error:
        name, message = device.connect_error
        raise dbus.exceptions.DBusException(message, name=name)
    if device.connect_delay:
        time.sleep(device.connect_delay)
    device.connected = True
    _changed(device, DEVICE, {'Connected': dbus.Boolean(True, variant_level=1)})
    if device.resolves:
        _changed(device, DEVICE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def _disconnect(device):
    if not device.connected:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    device.connected = False
    _changed(device, DEVICE, {'ServicesResolved': dbus.Boolean(False, variant_level=1),
                              'Connected': dbus.Boolean(False, variant_level=1)})
    if device.peripheral is not None:
        device.peripheral.disconnected()


@dbus.service.method(MOCK, in_signature='sss', out_signature='s')
def AddLeDevice(self, adapter_name, address, name):
    '''An LE device that resolves its services when it connects; an empty name: none.'''
    path = bluez5.AddDevice(self, adapter_name, address, name if name else address.replace(':', '-'))
    device = mockobject.objects[path]
    if not name:
        del device.props[DEVICE]['Name']
    device.AddMethods(DEVICE, [
        ('Connect', '', '', _connect),
        ('Disconnect', '', '', _disconnect),
    ])
    device.connected = False
    device.resolves = True
    device.connect_error = None
    device.connect_delay = 0
    device.peripheral = None
    device.services = 0
    return path


@dbus.service.method(MOCK, in_signature='obss', out_signature='')
def SetConnectBehaviour(_self, path, resolves, error_name, error_message):
    '''Whether Connect resolves the services, or the error it fails with (empty: none).'''
    device = mockobject.objects[path]
    device.resolves = bool(resolves)
    device.connect_error = (str(error_name), str(error_message)) if error_name else None


@dbus.service.method(MOCK, in_signature='oa{sv}', out_signature='')
def Advertise(_self, path, values):
    '''Device1 properties as a fresh advertisement changes them.'''
    _changed(mockobject.objects[path], DEVICE, dict(values))


@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def SetPowered(_self, adapter_name, powered):
    _changed(mockobject.objects['/org/bluez/' + adapter_name], ADAPTER,
             {'Powered': dbus.Boolean(powered, variant_level=1)})


def _read(characteristic, _options):
    if characteristic.delay:
        time.sleep(characteristic.delay)
    peripheral = characteristic.device.peripheral
    if peripheral is not None:
        return dbus.Array(peripheral.read(str(characteristic.uuid)), signature='y')
    return dbus.Array(characteristic.value, signature='y')


def _write(characteristic, value, options):
    if characteristic.delay:
        time.sleep(characteristic.delay)
    if not characteristic.device.connected:
        raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.Failed')
    characteristic.writes.append((bytes(value), str(options.get('type', ''))))
    peripheral = characteristic.device.peripheral
    if peripheral is not None:
        peripheral.write(str(characteristic.uuid), bytes(value))
    else:
        characteristic.value = bytes(value)


@dbus.service.method(MOCK, in_signature='os', out_signature='s')
def AddGattService(_self, device_path, uuid):
    device = mockobject.objects[device_path]
    device.services += 1
    path = f'{device_path}/service{device.services:04x}'
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Device': dbus.ObjectPath(device_path, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
    }
    _manager().AddObject(path, SERVICE, props, [])
    mockobject.objects[path].characteristics = 0
    mockobject.objects[path].device = device
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                          [dbus.ObjectPath(path), {SERVICE: props}])
    return path


@dbus.service.method(MOCK, in_signature='osas', out_signature='s')
def AddGattCharacteristic(_self, service_path, uuid, flags):
    service = mockobject.objects[service_path]
    service.characteristics += 1
    path = f'{service_path}/char{service.characteristics:04x}'
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
    }
    _manager().AddObject(path, CHARACTERISTIC, props, [
        ('ReadValue', 'a{sv}', 'ay', _read),
        ('WriteValue', 'aya{sv}', '', _write),
    ])
    characteristic = mockobject.objects[path]
    characteristic.uuid = uuid
    characteristic.device = service.device
    characteristic.value = b''
    characteristic.writes = []
    characteristic.delay = 0
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                          [dbus.ObjectPath(path), {CHARACTERISTIC: props}])
    return path


@dbus.service.method(MOCK, in_signature='od', out_signature='')
def SetDelay(_self, path, seconds):
    '''Connect (device) or a read and write (characteristic) first sleeps this long.'''
    obj = mockobject.objects[path]
    if hasattr(obj, 'connect_delay'):
        obj.connect_delay = float(seconds)
    else:
        obj.delay = float(seconds)


@dbus.service.method(MOCK, in_signature='o', out_signature='aays')
def Writes(_self, path):
    '''What was written to a characteristic and the write type of the last write.'''
    characteristic = mockobject.objects[path]
    last = characteristic.writes[-1][1] if characteristic.writes else ''
    return [dbus.Array(w[0], signature='y') for w in characteristic.writes], last


@dbus.service.method(MOCK, in_signature='ssa{sv}', out_signature='')
def AttachPeripheral(_self, device_path, kind, parameters):
    '''Gives the device a simulated peripheral that builds its GATT side and answers on it.'''
    import bluez_peripherals  # pylint: disable=import-outside-toplevel
    device = mockobject.objects[device_path]
    device.peripheral = bluez_peripherals.make(kind, dict(parameters), device_path,
                                               lambda uuid: AddGattService(None, device_path, uuid),
                                               lambda service, uuid, flags: AddGattCharacteristic(None, service, uuid,
                                                                                                  flags))


@dbus.service.method(MOCK, in_signature='o', out_signature='a{sv}')
def PeripheralState(_self, device_path):
    '''What the simulated peripheral learnt (the network it was given).'''
    peripheral = mockobject.objects[device_path].peripheral
    return peripheral.state() if peripheral is not None else {}
