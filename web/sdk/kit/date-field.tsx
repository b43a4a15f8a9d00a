// The kit's date field: day, month and year typed in place and shown as the
// kit writes dates ("27 Dec 2026"), with a calendar to pick from. An empty
// date stays empty: the field shows "dd mm yyyy", never today. Values are
// "YYYY-MM-DD", or "" for none.
import { parseDate, type CalendarDate } from "@internationalized/date";
import * as Aria from "react-aria-components";
import { Calendar } from "./aria";
import { monthShort } from "./dates";
import { Icon } from "./icons";

const isoDay = /^\d{4}-\d{2}-\d{2}/;

function toDate(v: string | null | undefined): CalendarDate | null {
  if (!v || !isoDay.test(v)) return null;
  try {
    return parseDate(v.slice(0, 10));
  } catch {
    return null;
  }
}

export function DateField(props: {
  value: string | null | undefined;
  onChange(value: string): void;
  // Called when focus leaves the whole field (to save once, not per key).
  onLeave?(): void;
  "aria-label"?: string;
  "aria-labelledby"?: string;
  id?: string;
  className?: string;
  isDisabled?: boolean;
}) {
  return (
    <Aria.I18nProvider locale="en-GB">
      <Aria.DatePicker
        id={props.id}
        aria-label={props["aria-label"]}
        aria-labelledby={props["aria-labelledby"]}
        className={`kit-date-field${props.className ? ` ${props.className}` : ""}`}
        value={toDate(props.value)}
        onChange={(d) => props.onChange(d ? d.toString() : "")}
        onFocusChange={(focused) => !focused && props.onLeave?.()}
        isDisabled={props.isDisabled}
        shouldForceLeadingZeros={false}
      >
        <Aria.Group className="kit-date-field__box">
          <Aria.DateInput className="kit-date-field__input">
            {(segment) => (
              <Aria.DateSegment segment={segment} className="kit-date-field__segment">
                {({ type, text, isPlaceholder, value }) =>
                  type === "literal"
                    ? " "
                    : isPlaceholder || !value
                      ? text
                      : type === "month"
                        ? monthShort(value)
                        : type === "day"
                          ? String(value)
                          : text
                }
              </Aria.DateSegment>
            )}
          </Aria.DateInput>
          <Aria.Button className="kit-date-field__open" aria-label="Open calendar">
            <Icon name="calendar" />
          </Aria.Button>
        </Aria.Group>
        <Aria.Popover className="kit-popover">
          <Aria.Dialog className="kit-popover-dialog">
            <Calendar />
          </Aria.Dialog>
        </Aria.Popover>
      </Aria.DatePicker>
    </Aria.I18nProvider>
  );
}
