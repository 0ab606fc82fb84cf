'''GeoClue 2 as Vantrel's tests play it: a python3-dbusmock template of our own (dbusmock ships none).

The manager hands out one client; the client's Start succeeds, is refused (AccessDenied) or stays
unanswered for a while, as the test sets; the test places the machine with SetLocation, which
creates a Location object, points the client at it and emits LocationUpdated.
'''

import time

import dbus

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'
MOCK_IFACE = 'org.freedesktop.GeoClue2.Mock'
CLIENT_PATH = '/org/freedesktop/GeoClue2/Client/1'

STATE = {'refuse': False, 'hang': 0.0, 'starts': 0, 'locations': 0}


def Start(client):
    STATE['starts'] += 1
    if STATE['hang'] > 0:
        time.sleep(STATE['hang'])
    if STATE['refuse']:
        raise dbus.exceptions.DBusException('the agent refused this application',
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    client.props[CLIENT_IFACE]['Active'] = dbus.Boolean(True)


def Stop(client):
    client.props[CLIENT_IFACE]['Active'] = dbus.Boolean(False)


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, {
        'InUse': dbus.Boolean(False),
        'AvailableAccuracyLevel': dbus.UInt32(8),
    })


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def GetClient(self):
    if CLIENT_PATH not in mockobject.objects:
        self.AddObject(CLIENT_PATH, CLIENT_IFACE, {
            'Location': dbus.ObjectPath('/'),
            'DistanceThreshold': dbus.UInt32(0),
            'TimeThreshold': dbus.UInt32(0),
            'DesktopId': dbus.String(''),
            'RequestedAccuracyLevel': dbus.UInt32(0),
            'Active': dbus.Boolean(False),
        }, [
            ('Start', '', '', Start),
            ('Stop', '', '', Stop),
        ])
    return dbus.ObjectPath(CLIENT_PATH)


@dbus.service.method(MOCK_IFACE, in_signature='dddd', out_signature='o')
def SetLocation(self, latitude, longitude, accuracy, age_seconds):
    STATE['locations'] += 1
    path = '/org/freedesktop/GeoClue2/Location/%d' % STATE['locations']
    at = time.time() - age_seconds
    self.AddObject(path, LOCATION_IFACE, {
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(accuracy),
        'Altitude': dbus.Double(-1.7976931348623157e308),
        'Speed': dbus.Double(-1.0),
        'Heading': dbus.Double(-1.0),
        'Description': dbus.String(''),
        'Timestamp': dbus.Struct((dbus.UInt64(int(at)), dbus.UInt64(int((at % 1) * 1e6))), signature='tt'),
    }, [])
    if CLIENT_PATH not in mockobject.objects:
        GetClient(self)
    client = mockobject.objects[CLIENT_PATH]
    old = client.props[CLIENT_IFACE]['Location']
    client.props[CLIENT_IFACE]['Location'] = dbus.ObjectPath(path)
    client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo', [old, dbus.ObjectPath(path)])
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetRefuse(self, refuse):
    STATE['refuse'] = bool(refuse)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetHang(self, seconds):
    STATE['hang'] = float(seconds)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='uu')
def Counts(self):
    level = 0
    if CLIENT_PATH in mockobject.objects:
        level = mockobject.objects[CLIENT_PATH].props[CLIENT_IFACE]['RequestedAccuracyLevel']
    return (dbus.UInt32(STATE['starts']), dbus.UInt32(level))
