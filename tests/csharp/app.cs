// A user's program of the C# binding: reads unit 0 and prints "unit 0: FIRST SECOND".
using System;

static class App
{
    static int Main()
    {
        using (var unit = new Nuvari.Unit(0))
        {
            Nuvari.Reading reading = unit.Channels[0].Read();
            Console.WriteLine("unit 0: " + reading.First + " " + reading.Second);
        }
        return 0;
    }
}
