// The kit's accessible building blocks: the component layer's own widgets
// with the shell's class names, plus the dialog with its non-modal face.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import * as Aria from "react-aria-components";

const cls = (name: string, extra?: unknown) => (typeof extra === "string" && extra ? `${name} ${extra}` : name);

function styled<P extends { className?: unknown }>(Component: React.ComponentType<P>, name: string) {
  const Styled = (props: P) => <Component {...props} className={cls(name, props.className)} />;
  Styled.displayName = name;
  return Styled;
}

export const Button = styled(Aria.Button, "kit-button");
export const Popover = styled(Aria.Popover, "kit-popover");
export const DialogTrigger = Aria.DialogTrigger;
export const Menu = styled(Aria.Menu, "kit-menu") as typeof Aria.Menu;
export const MenuTrigger = Aria.MenuTrigger;
export const MenuItem = styled(Aria.MenuItem, "kit-menu-item") as typeof Aria.MenuItem;
export const MenuSection = styled(Aria.MenuSection, "kit-menu-section") as typeof Aria.MenuSection;
export const MenuSeparator = () => <Aria.Separator className="kit-menu-separator" />;
export const SubmenuTrigger = Aria.SubmenuTrigger;
export const Tabs = styled(Aria.Tabs, "kit-tabs");
export const TabList = styled(Aria.TabList, "kit-tab-list") as typeof Aria.TabList;
export const Tab = styled(Aria.Tab, "kit-tab");
export const TabPanel = styled(Aria.TabPanel, "kit-tab-panel");
export const ToggleButtonGroup = styled(Aria.ToggleButtonGroup, "kit-toggle-group");
export const ToggleButton = styled(Aria.ToggleButton, "kit-toggle");
export const CheckboxGroup = styled(Aria.CheckboxGroup, "kit-checkbox-group");
export const ListBox = styled(Aria.ListBox, "kit-listbox") as typeof Aria.ListBox;
export const GridList = styled(Aria.GridList, "kit-gridlist") as typeof Aria.GridList;
export const Tree = styled(Aria.Tree, "kit-tree") as typeof Aria.Tree;
export const TagGroup = styled(Aria.TagGroup, "kit-tag-group");
export const Autocomplete = Aria.Autocomplete;

// A menu item with a title, an optional note under it and a check.
export function MenuItemContent(props: { title: ReactNode; note?: ReactNode; checked?: boolean; icon?: ReactNode }) {
  return (
    <span className="kit-menu-item__content">
      {props.icon ? <span className="kit-menu-item__icon">{props.icon}</span> : null}
      <span className="kit-menu-item__text">
        <Aria.Text slot="label">{props.title}</Aria.Text>
        {props.note ? <Aria.Text slot="description" className="kit-menu-item__note">{props.note}</Aria.Text> : null}
      </span>
      {props.checked ? <span className="kit-menu-item__check" aria-hidden="true">✓</span> : null}
    </span>
  );
}

export function MenuButton(props: { label: ReactNode; "aria-label"?: string; children: ReactNode; onAction?: (key: Aria.Key) => void }) {
  return (
    <Aria.MenuTrigger>
      <Button aria-label={props["aria-label"]}>{props.label}</Button>
      <Popover>
        <Menu onAction={props.onAction}>{props.children}</Menu>
      </Popover>
    </Aria.MenuTrigger>
  );
}

// A menu at the pointer on right-click (or the context-menu key).
export function ContextMenu(props: { children: ReactNode; menu: ReactNode; onAction?: (key: Aria.Key) => void; label?: string }) {
  const anchor = useRef<HTMLSpanElement | null>(null);
  const [open, setOpen] = useState(false);
  return (
    <>
      <span
        ref={anchor}
        onContextMenu={(e) => {
          e.preventDefault();
          if (anchor.current) {
            anchor.current.style.setProperty("--menu-x", `${e.clientX}px`);
            anchor.current.style.setProperty("--menu-y", `${e.clientY}px`);
          }
          setOpen(true);
        }}
      >
        {props.children}
      </span>
      <Aria.Popover triggerRef={anchor} isOpen={open} onOpenChange={setOpen} className="kit-popover" placement="bottom start">
        <Aria.Menu aria-label={props.label ?? "Actions"} className="kit-menu" onAction={props.onAction} onClose={() => setOpen(false)}>
          {props.menu}
        </Aria.Menu>
      </Aria.Popover>
    </>
  );
}

export function Portal(props: { children: ReactNode; container?: Element | null }) {
  if (typeof document === "undefined") return null;
  return createPortal(props.children, props.container ?? document.body);
}

// A popover with a dialog inside, opened by its trigger.
export function PopoverDialog(props: { children: ReactNode; "aria-label"?: string; className?: string }) {
  return (
    <Popover className={props.className}>
      <Aria.Dialog aria-label={props["aria-label"]} className="kit-popover-dialog">
        {props.children}
      </Aria.Dialog>
    </Popover>
  );
}
export function PopoverButton(props: { label: ReactNode; "aria-label"?: string; children: ReactNode }) {
  return (
    <Aria.DialogTrigger>
      <Button aria-label={props["aria-label"]}>{props.label}</Button>
      <PopoverDialog aria-label={props["aria-label"]}>{props.children}</PopoverDialog>
    </Aria.DialogTrigger>
  );
}

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface DialogProps {
  isOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  title?: ReactNode;
  children: ReactNode | ((opts: { close: () => void }) => ReactNode);
  isNonModal?: boolean;
  isKeyboardDismissDisabled?: boolean;
  isDismissable?: boolean;
  className?: string;
  "aria-label"?: string;
}

// Modal unless isNonModal. The non-modal face keeps Tab inside itself,
// closes on Escape unless keyboard dismissal is off, and gives focus back.
export function Dialog(props: DialogProps) {
  const close = () => props.onOpenChange?.(false);
  const content = typeof props.children === "function" ? props.children({ close }) : props.children;
  if (props.isNonModal) {
    if (props.isOpen === false) return null;
    return (
      <NonModal label={props["aria-label"]} title={props.title} className={props.className} onEscape={props.isKeyboardDismissDisabled ? null : close}>
        {content}
      </NonModal>
    );
  }
  const inner = (
    <Aria.Dialog aria-label={props["aria-label"]} className={cls("kit-dialog", props.className)}>
      {({ close: ariaClose }) => (
        <>
          {props.title ? <Aria.Heading slot="title" className="kit-dialog__title">{props.title}</Aria.Heading> : null}
          {typeof props.children === "function" ? props.children({ close: ariaClose }) : props.children}
        </>
      )}
    </Aria.Dialog>
  );
  return (
    <Aria.ModalOverlay
      isOpen={props.isOpen}
      onOpenChange={props.onOpenChange}
      isDismissable={props.isDismissable}
      isKeyboardDismissDisabled={props.isKeyboardDismissDisabled}
      className="kit-modal-overlay"
    >
      <Aria.Modal className="kit-modal">{inner}</Aria.Modal>
    </Aria.ModalOverlay>
  );
}

function NonModal(props: { children: ReactNode; title?: ReactNode; label?: string; className?: string; onEscape: (() => void) | null }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>(focusable);
    (first ?? ref.current)?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  return (
    <div
      ref={ref}
      role="dialog"
      aria-label={props.label}
      tabIndex={-1}
      className={cls("kit-dialog kit-dialog--non-modal", props.className)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && props.onEscape) {
          e.stopPropagation();
          props.onEscape();
          return;
        }
        if (e.key !== "Tab" || !ref.current) return;
        const items = Array.from(ref.current.querySelectorAll<HTMLElement>(focusable));
        if (items.length === 0) {
          e.preventDefault();
          return;
        }
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
        e.preventDefault();
        items[next].focus();
      }}
    >
      {props.title ? <h2 className="kit-dialog__title">{props.title}</h2> : null}
      {props.children}
    </div>
  );
}

// ---- form widgets with a visible label

export function Select<T extends object>(props: Aria.SelectProps<T> & { label?: ReactNode; items?: Iterable<T>; children: ReactNode | ((item: T) => ReactNode) }) {
  const { label, items, children, ...rest } = props;
  return (
    <Aria.Select {...rest} className={cls("kit-select", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      <Aria.Button className="kit-select__button">
        <Aria.SelectValue />
        <span aria-hidden="true">▾</span>
      </Aria.Button>
      <Aria.Popover className="kit-popover">
        <Aria.ListBox items={items} className="kit-listbox">
          {children}
        </Aria.ListBox>
      </Aria.Popover>
    </Aria.Select>
  );
}

export function ComboBox<T extends object>(props: Aria.ComboBoxProps<T> & { label?: ReactNode; children: ReactNode | ((item: T) => ReactNode) }) {
  const { label, children, ...rest } = props;
  return (
    <Aria.ComboBox {...rest} className={cls("kit-combobox", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      <div className="kit-combobox__field">
        <Aria.Input />
        <Aria.Button aria-label="Show options">▾</Aria.Button>
      </div>
      <Aria.Popover className="kit-popover">
        <Aria.ListBox className="kit-listbox">{children}</Aria.ListBox>
      </Aria.Popover>
    </Aria.ComboBox>
  );
}

export function Switch(props: Aria.SwitchProps & { children?: ReactNode }) {
  return (
    <Aria.Switch {...props} className={cls("kit-switch", props.className)}>
      <span className="kit-switch__track" aria-hidden="true">
        <span className="kit-switch__thumb" />
      </span>
      {props.children}
    </Aria.Switch>
  );
}

export function Checkbox(props: Aria.CheckboxProps & { children?: ReactNode }) {
  return (
    <Aria.Checkbox {...props} className={cls("kit-checkbox", props.className)}>
      {({ isSelected, isIndeterminate }) => (
        <>
          <span className="kit-checkbox__box" aria-hidden="true">
            {isIndeterminate ? "–" : isSelected ? "✓" : ""}
          </span>
          {props.children}
        </>
      )}
    </Aria.Checkbox>
  );
}

export function RadioGroup(props: Aria.RadioGroupProps & { label?: ReactNode; children: ReactNode }) {
  const { label, children, ...rest } = props;
  return (
    <Aria.RadioGroup {...rest} className={cls("kit-radio-group", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      {children}
    </Aria.RadioGroup>
  );
}
export const Radio = styled(Aria.Radio, "kit-radio");

function CalendarBody() {
  return (
    <>
      <header className="kit-calendar__head">
        <Aria.Button slot="previous">‹</Aria.Button>
        <Aria.Heading />
        <Aria.Button slot="next">›</Aria.Button>
      </header>
      <Aria.CalendarGrid>{(date) => <Aria.CalendarCell date={date} className="kit-calendar__cell" />}</Aria.CalendarGrid>
    </>
  );
}

export function Calendar<T extends Aria.DateValue>(props: Aria.CalendarProps<T>) {
  return (
    <Aria.Calendar {...props} className={cls("kit-calendar", props.className)}>
      <CalendarBody />
    </Aria.Calendar>
  );
}
export function RangeCalendar<T extends Aria.DateValue>(props: Aria.RangeCalendarProps<T>) {
  return (
    <Aria.RangeCalendar {...props} className={cls("kit-calendar", props.className)}>
      <CalendarBody />
    </Aria.RangeCalendar>
  );
}

export function DatePicker<T extends Aria.DateValue>(props: Aria.DatePickerProps<T> & { label?: ReactNode }) {
  const { label, ...rest } = props;
  return (
    <Aria.DatePicker {...rest} className={cls("kit-date-picker", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      <Aria.Group className="kit-date-picker__field">
        <Aria.DateInput>{(segment) => <Aria.DateSegment segment={segment} />}</Aria.DateInput>
        <Aria.Button aria-label="Open calendar">▾</Aria.Button>
      </Aria.Group>
      <Aria.Popover className="kit-popover">
        <Aria.Dialog className="kit-popover-dialog">
          <Aria.Calendar className="kit-calendar">
            <CalendarBody />
          </Aria.Calendar>
        </Aria.Dialog>
      </Aria.Popover>
    </Aria.DatePicker>
  );
}

export function DateRangePicker<T extends Aria.DateValue>(props: Aria.DateRangePickerProps<T> & { label?: ReactNode }) {
  const { label, ...rest } = props;
  return (
    <Aria.DateRangePicker {...rest} className={cls("kit-date-picker", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      <Aria.Group className="kit-date-picker__field">
        <Aria.DateInput slot="start">{(segment) => <Aria.DateSegment segment={segment} />}</Aria.DateInput>
        <span aria-hidden="true">–</span>
        <Aria.DateInput slot="end">{(segment) => <Aria.DateSegment segment={segment} />}</Aria.DateInput>
        <Aria.Button aria-label="Open calendar">▾</Aria.Button>
      </Aria.Group>
      <Aria.Popover className="kit-popover">
        <Aria.Dialog className="kit-popover-dialog">
          <Aria.RangeCalendar className="kit-calendar">
            <CalendarBody />
          </Aria.RangeCalendar>
        </Aria.Dialog>
      </Aria.Popover>
    </Aria.DateRangePicker>
  );
}

export function TimeField<T extends Aria.TimeValue>(props: Aria.TimeFieldProps<T> & { label?: ReactNode }) {
  const { label, ...rest } = props;
  return (
    <Aria.TimeField {...rest} className={cls("kit-time-field", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      <Aria.DateInput>{(segment) => <Aria.DateSegment segment={segment} />}</Aria.DateInput>
    </Aria.TimeField>
  );
}

export function Slider(props: Aria.SliderProps & { label?: ReactNode }) {
  const { label, ...rest } = props;
  return (
    <Aria.Slider {...rest} className={cls("kit-slider", rest.className)}>
      {label ? <Aria.Label>{label}</Aria.Label> : null}
      <Aria.SliderOutput />
      <Aria.SliderTrack className="kit-slider__track">
        <Aria.SliderThumb className="kit-slider__thumb" />
      </Aria.SliderTrack>
    </Aria.Slider>
  );
}

export function Tooltip(props: { content: ReactNode; children: ReactNode; delay?: number }) {
  return (
    <Aria.TooltipTrigger delay={props.delay ?? 600}>
      {props.children}
      <Aria.Tooltip className="kit-tooltip">{props.content}</Aria.Tooltip>
    </Aria.TooltipTrigger>
  );
}

export function ProgressBar(props: Aria.ProgressBarProps & { label?: ReactNode }) {
  const { label, ...rest } = props;
  return (
    <Aria.ProgressBar {...rest} className={cls("kit-progress", rest.className)}>
      {({ percentage }) => (
        <>
          {label ? <Aria.Label>{label}</Aria.Label> : null}
          <div className="kit-progress__track">
            <div className="kit-progress__fill" style={{ width: `${percentage ?? 0}%` }} />
          </div>
        </>
      )}
    </Aria.ProgressBar>
  );
}

// A menu's own Escape: it closes the open menu only, not the dialog or page
// around it, and gives focus back to the menu's button.
export function escapeClosesMenu(open: boolean, close: () => void, button: React.RefObject<HTMLElement | null>) {
  return (e: React.KeyboardEvent) => {
    if (e.key !== "Escape" || !open) return;
    e.stopPropagation();
    e.preventDefault();
    close();
    button.current?.focus();
  };
}
