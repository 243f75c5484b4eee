'''Simulated BLE peripherals behind the BlueZ template: an end device that takes a network
through its key agreement and encrypted fields, and a Shelly plug that answers JSON-RPC over its
three RPC characteristics. Each builds its GATT side and then answers reads and writes.'''

import hashlib
import json
import struct

import dbus

DEVICE_KEY = '12345678-9abc-def0-1234-567890abcdf0'
CLIENT_KEY = '379ac4b3-63a7-4f01-b7bc-b8e30d890927'
SSID_FIELD = '65c2c32b-f8da-421c-aa23-c045241758f3'
PASSWORD_FIELD = 'd039c8af-d141-437d-ad0c-46e286d11de3'

SHELLY_SERVICE = '5f6d4f53-5f52-5043-5f53-56435f49445f'
SHELLY_DATA = '5f6d4f53-5f52-5043-5f64-6174615f5f5f'
SHELLY_TX_CTL = '5f6d4f53-5f52-5043-5f74-785f63746c5f'
SHELLY_RX_CTL = '5f6d4f53-5f52-5043-5f72-785f63746c5f'


def _refuse(text):
    raise dbus.exceptions.DBusException(text, name='org.bluez.Error.Failed')


class EndDevice:
    '''P-256 key agreement; the key is SHA-256 of the shared x-coordinate; each field is
    AES-256-GCM ciphertext of the zero-padded value, then the tag, then the nonce.'''

    def __init__(self, _parameters, add_service, add_characteristic):
        # Imported here so the rest of the template works without the library.
        from cryptography.hazmat.primitives.asymmetric import ec  # pylint: disable=import-outside-toplevel
        self.ec = ec
        self.key = ec.generate_private_key(ec.SECP256R1())
        service = add_service('0000ffe0-0000-1000-8000-00805f9b34fb')
        add_characteristic(service, DEVICE_KEY, ['read'])
        add_characteristic(service, CLIENT_KEY, ['write'])
        add_characteristic(service, SSID_FIELD, ['write'])
        add_characteristic(service, PASSWORD_FIELD, ['write'])
        self.exchange_key = None
        self.ssid = None
        self.password = None
        self.failure = ''

    def read(self, uuid):
        if uuid != DEVICE_KEY:
            _refuse('Read not permitted')
        from cryptography.hazmat.primitives import serialization  # pylint: disable=import-outside-toplevel
        return self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                  serialization.PublicFormat.UncompressedPoint)

    def _open(self, value, width):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # pylint: disable=import-outside-toplevel
        if self.exchange_key is None or len(value) != width + 28:
            self.failure = f'field of {len(value)} bytes before or without a key'
            _refuse('Write not permitted')
        plain = AESGCM(self.exchange_key).decrypt(value[width + 16:], value[:width + 16], None)
        return plain.rstrip(b'\0').decode('utf-8')

    def write(self, uuid, value):
        if uuid == CLIENT_KEY:
            if len(value) != 65 or value[0] != 4:
                self.failure = f'client key of {len(value)} bytes'
                _refuse('Write not permitted')
            peer = self.ec.EllipticCurvePublicKey.from_encoded_point(self.ec.SECP256R1(), value)
            self.exchange_key = hashlib.sha256(self.key.exchange(self.ec.ECDH(), peer)).digest()
        elif uuid == SSID_FIELD:
            self.ssid = self._open(value, 32)
        elif uuid == PASSWORD_FIELD:
            self.password = self._open(value, 64)
        else:
            _refuse('Write not permitted')

    def disconnected(self):
        self.exchange_key = None

    def state(self):
        out = {'failure': dbus.String(self.failure, variant_level=1)}
        if self.ssid is not None:
            out['ssid'] = dbus.String(self.ssid, variant_level=1)
        if self.password is not None:
            out['password'] = dbus.String(self.password, variant_level=1)
        return out


class ShellyPlug:
    '''A request is its length (4 bytes, big-endian) on tx_ctl, then the JSON frame on data;
    the answer's length is read from rx_ctl (0 until there is one), then the answer from data.'''

    def __init__(self, parameters, add_service, add_characteristic):
        service = add_service(SHELLY_SERVICE)
        add_characteristic(service, SHELLY_DATA, ['read', 'write'])
        add_characteristic(service, SHELLY_TX_CTL, ['write'])
        add_characteristic(service, SHELLY_RX_CTL, ['read', 'notify'])
        self.mac = str(parameters.get('mac', 'AABBCCDDEEFF'))
        self.provision = str(parameters.get('provision', ''))
        self.expected = None
        self.request = b''
        self.answer = b''
        self.methods = []
        self.sta = None

    def write(self, uuid, value):
        if uuid == SHELLY_TX_CTL:
            if len(value) != 4:
                _refuse('Invalid length')
            self.expected = struct.unpack('>I', value)[0]
            self.request = b''
        elif uuid == SHELLY_DATA:
            if self.expected is None:
                _refuse('No frame announced')
            self.request += value
            if len(self.request) >= self.expected:
                self._answer(json.loads(self.request[:self.expected].decode('utf-8')))
                self.expected = None
        else:
            _refuse('Write not permitted')

    def read(self, uuid):
        if uuid == SHELLY_RX_CTL:
            return struct.pack('>I', len(self.answer))
        if uuid == SHELLY_DATA:
            out, self.answer = self.answer, b''
            return out
        _refuse('Read not permitted')
        return b''

    def _answer(self, request):
        method = request.get('method')
        self.methods.append(method)
        reply = {'id': request.get('id'), 'src': 'shellyplugusg4-' + self.mac.lower()}
        if method == 'Shelly.GetDeviceInfo':
            reply['result'] = {'id': 'shellyplugusg4-' + self.mac.lower(), 'mac': self.mac,
                               'provision': self.provision, 'auth_en': False}
        elif method == 'BLE.GetConfig':
            reply['result'] = {'enable': True, 'rpc': {'enable': True}}
        elif method == 'WiFi.SetConfig':
            self.sta = request.get('params', {}).get('config', {}).get('sta')
            reply['result'] = {'restart_required': False}
        else:
            reply['error'] = {'code': 404, 'message': f'No handler for {method}'}
        self.answer = json.dumps(reply).encode('utf-8')

    def disconnected(self):
        self.expected = None

    def state(self):
        out = {'methods': dbus.String(','.join(m or '' for m in self.methods), variant_level=1)}
        if self.sta is not None:
            out['ssid'] = dbus.String(str(self.sta.get('ssid')), variant_level=1)
            password = self.sta.get('pass')
            out['password'] = dbus.String('<null>' if password is None else str(password), variant_level=1)
            out['enable'] = dbus.String(json.dumps(self.sta.get('enable')), variant_level=1)
        return out


def make(kind, parameters, _device_path, add_service, add_characteristic):
    if kind == 'end_device':
        return EndDevice(parameters, add_service, add_characteristic)
    if kind == 'shelly':
        return ShellyPlug(parameters, add_service, add_characteristic)
    raise dbus.exceptions.DBusException('unknown peripheral ' + kind, name='org.bluez.Mock.NoSuchPeripheral')
