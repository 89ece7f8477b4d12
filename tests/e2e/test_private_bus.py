"""The tests' private bus offers only the services of the test's own folder: one of the machine's
(a desktop's portal) would answer in place of the test's fake."""
import dbus
import pytest

from private_bus import PrivateBus


@pytest.mark.parametrize("kind", ["session", "system"])
def test_a_private_bus_activates_only_the_services_of_its_own_folder(tmp_path, kind):
    bus = PrivateBus(tmp_path, kind=kind)
    try:
        (bus.services / "org.kestrown.Own.service").write_text("[D-BUS Service]\nName=org.kestrown.Own\n"
                                                               "Exec=/bin/false\n")
        connection = dbus.bus.BusConnection(bus.address)
        connection.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "ReloadConfig", "", ())
        names = connection.list_activatable_names()
        connection.close()
    finally:
        bus.stop()
    assert sorted(names) == ["org.freedesktop.DBus", "org.kestrown.Own"]
