'''NetworkManager as python-dbusmock's networkmanager template plays it, with a Wi-Fi device
that is announced only once it is whole: NetworkManager's "DeviceAdded" comes after the
device's addresses and properties are in place, while the template's own AddWiFiDevice
announces the device before a test can give it its address.'''

import dbus

import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.templates import networkmanager
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 (the template's own methods)

BUS_NAME = networkmanager.BUS_NAME
MAIN_OBJ = networkmanager.MAIN_OBJ
SYSTEM_BUS = networkmanager.SYSTEM_BUS
IS_OBJECT_MANAGER = networkmanager.IS_OBJECT_MANAGER

MANAGER_IFACE = networkmanager.MANAGER_IFACE
MANAGER_OBJ = networkmanager.MANAGER_OBJ
DEVICE_IFACE = networkmanager.DEVICE_IFACE
WIRELESS_DEVICE_IFACE = networkmanager.WIRELESS_DEVICE_IFACE


def load(mock, parameters):
    networkmanager.load(mock, parameters)


@dbus.service.method(MOCK_IFACE, in_signature='ssus', out_signature='s')
def AddWholeWiFiDevice(self, device_name, iface_name, state, address):
    '''A Wi-Fi device with its address, announced when complete. Returns its object path.'''
    path = '/org/freedesktop/NetworkManager/Devices/' + device_name
    self.AddObject(path,
                   WIRELESS_DEVICE_IFACE,
                   {
                       'HwAddress': dbus.String(address),
                       'PermHwAddress': dbus.String(address),
                       'Bitrate': dbus.UInt32(5400),
                       'Mode': dbus.UInt32(2),
                       'WirelessCapabilities': dbus.UInt32(255),
                       'AccessPoints': dbus.Array([], signature='o'),
                       'ActiveAccessPoint': dbus.ObjectPath('/'),
                       'LastScan': dbus.Int64(1),
                   },
                   [
                       ('GetAccessPoints', '', 'ao', 'ret = self.access_points'),
                       ('GetAllAccessPoints', '', 'ao', 'ret = self.access_points'),
                       ('RequestScan', 'a{sv}', '', ''),
                   ])
    device = dbusmock.get_object(path)
    device.access_points = []
    device.AddProperties(DEVICE_IFACE,
                         {
                             'ActiveConnection': dbus.ObjectPath('/'),
                             'AvailableConnections': dbus.Array([], signature='o'),
                             'AutoConnect': False,
                             'Managed': True,
                             'Driver': 'dbusmock',
                             'DeviceType': dbus.UInt32(2),
                             'State': dbus.UInt32(state),
                             'StateReason': (dbus.UInt32(state), dbus.UInt32(0)),
                             'Interface': iface_name,
                             'IpInterface': iface_name,
                         })
    self.object_manager_emit_added(path)

    manager = dbusmock.get_object(MANAGER_OBJ)
    devices = manager.Get(MANAGER_IFACE, 'Devices')
    devices.append(path)
    manager.Set(MANAGER_IFACE, 'Devices', devices)
    manager.EmitSignal(MANAGER_IFACE, 'DeviceAdded', 'o', [path])
    return path
